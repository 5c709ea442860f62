"""Tone tables: values, read-only arrays, refusals and applying them."""

import cv2
import numpy as np
import pytest

import kestimage


@pytest.fixture(params=["module", "object"])
def tone_tables(request):
    return kestimage.tone_tables if request.param == "module" else kestimage.Kest().tone_tables


@pytest.mark.parametrize(
    "settings, table, entries",
    [
        ({"gamma": 0.5}, "gamma", {0: 0, 64: 16, 128: 64, 255: 255}),
        ({"gamma": 1.5}, "gamma", {1: 6, 64: 101, 128: 161}),
        ({"gamma": 0.2}, "gamma", {128: 8}),
        ({"contrast": 25}, "contrast", {0: 64, 128: 128, 255: 192}),
        ({"contrast": 51}, "contrast", {127: 124, 129: 132}),
        ({"gains": (128, 64, 32)}, "gain_red", {127: 254, 128: 255}),
        ({"gains": (128, 64, 32)}, "gain_blue", {1: 0, 255: 127}),
        ({"gains": (0, 255, 64)}, "gain_green", {63: 251, 64: 255}),
    ],
)
def test_known_entries(tone_tables, settings, table, entries):
    values = getattr(tone_tables(**settings), table)
    assert values.dtype == np.uint8 and values.shape == (256,)
    assert {level: int(values[level]) for level in entries} == entries


def test_saturation_table(tone_tables):
    table = tone_tables(saturation=64).saturation
    assert table.shape == (256, 256)
    assert [table[100, 51], table[51, 100], table[0, 255], table[255, 0]] == [75, 75, 127, 127]
    assert np.array_equal(tone_tables(saturation=128).saturation, np.tile(np.arange(256, dtype=np.uint8), (256, 1)))


def test_tables_are_read_only_and_only_asked_ones_exist(tone_tables):
    tables = tone_tables(gamma=0.8)
    assert tables.contrast is None and tables.saturation is None and tables.gain_red is None
    with pytest.raises(ValueError):
        tables.gamma[0] = 1


@pytest.mark.parametrize(
    "settings, name",
    [
        ({"gamma": 0.19}, "gamma"),
        ({"gamma": 1.51}, "gamma"),
        ({"gamma": float("nan")}, "gamma"),
        ({"contrast": 101}, "contrast"),
        ({"contrast": -1}, "contrast"),
        ({"contrast": 2.5}, "contrast"),
        ({"saturation": 256}, "saturation"),
        ({"gains": (64, 64)}, "gains"),
        ({"gains": (64, 64, 256)}, "gain"),
    ],
)
def test_refused_settings(tone_tables, settings, name):
    with pytest.raises(ValueError, match=name):
        tone_tables(**settings)


def test_apply_in_order(photo):
    tables = kestimage.tone_tables(gamma=0.7, contrast=60, saturation=200, gains=(70, 64, 90))
    # The library's one order, the tool's too: gains, gamma, contrast, saturation.
    lut = [tables.contrast[tables.gamma[gain]] for gain in (tables.gain_blue, tables.gain_green, tables.gain_red)]
    toned = np.dstack([lut[c][photo[..., c]] for c in range(3)])
    grey = cv2.cvtColor(toned, cv2.COLOR_BGR2GRAY)
    expected = tables.saturation[grey[..., None], toned]
    assert np.array_equal(tables.apply(photo), expected)
    assert np.array_equal(tables.apply(photo[..., ::-1], rgb=True), expected[..., ::-1])
    grey_frame = photo[..., 1]
    assert np.array_equal(tables.apply(grey_frame), tables.contrast[tables.gamma[grey_frame]])


def test_gamma_comes_before_contrast():
    # Gamma 0.5 darkens mid-grey to 64, which contrast 80 then drives to 0; the
    # other order would leave it at 64.
    tables = kestimage.tone_tables(gamma=0.5, contrast=80)
    assert int(tables.apply(np.full((1, 1), 128, np.uint8))[0, 0]) == 0


@pytest.mark.parametrize(
    "settings",
    [{"gamma": 0.7}, {"contrast": 40}, {"saturation": 200}, {"gains": (70, 64, 90)},
     {"gamma": 1.2, "contrast": 45, "saturation": 90, "gains": (64, 60, 80)}],
)
def test_tables_apply_to_16_bit_and_float_frames_as_curves(tone_tables, photo, settings):
    tables = tone_tables(**settings)
    # A faint 16-bit ramp of 2000 levels keeps them all through each curve.
    ramp = np.dstack([np.tile(np.arange(8000, 18000, 5, dtype=np.uint16), (3, 1))] * 3)
    out = tables.apply(ramp)
    assert out.dtype == np.uint16 and len(np.unique(out[..., 1])) > 1000
    # On 16-bit frames of 256 levels, the 8-bit tables' result scaled, within
    # the tables' rounding: a level a table, two where saturation reads a
    # rounded grey.
    # Float keeps what a step takes past 1.0, where the tables clip: compared
    # on levels no step but the last drives out of range.
    tolerance = len(settings) + ("saturation" in settings)
    mid = (photo * 0.7 + 13).astype(np.uint8)
    deep = tables.apply(mid.astype(np.uint16) * 257)
    assert np.abs(deep / 257 - tables.apply(mid)).max() <= tolerance + 1e-9
    flat = tables.apply(mid.astype(np.float32) / 255)
    assert flat.dtype == np.float32 and np.isfinite(flat).all()
    assert np.abs(np.clip(flat, 0, 1) * 255 - tables.apply(mid)).max() <= tolerance + 1e-4
    grey = tables.apply(np.ascontiguousarray(ramp[..., 0]))
    assert grey.shape == ramp.shape[:2] and grey.dtype == np.uint16
    # In place, the frame itself holds the result.
    copy = ramp.copy()
    assert tables.apply(copy, inplace=True) is copy and np.array_equal(copy, out)


def test_tables_given_as_arrays_map_8_bit_frames_only(photo):
    tables = kestimage.Tables(gamma=kestimage.tone_tables(gamma=0.5).gamma)
    assert tables.apply(photo).dtype == np.uint8
    with pytest.raises(ValueError, match="uint8 frames only"):
        tables.apply(photo.astype(np.uint16))
