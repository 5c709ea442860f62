"""Gain maps applied at the frame's depth, and two-point maps of 16-bit and
grey flat frames."""

import numpy as np
import pytest

import kestimage


def reference(frame, gain, dark=None):
    """(frame - dark, at least 0) x gain in float, rounded half to even,
    saturated to the frame's depth."""
    levels = frame.astype(np.int64)
    if dark is not None:
        levels = np.maximum(levels - dark, 0)
    top = np.iinfo(frame.dtype).max
    return np.clip(np.rint(levels.astype(np.float32) * gain), 0, top).astype(frame.dtype)


def test_eight_bit_colour_with_the_objects_map(photo):
    gain = kestimage.Kest().two_point_gain(photo)
    assert np.array_equal(kestimage.two_point_gain(photo), gain)
    frame = photo[::-1]
    assert np.array_equal(kestimage.apply_gain(frame, gain), reference(frame, gain))


def test_sixteen_bit_stays_sixteen_bit():
    rng = np.random.default_rng(3)
    flat = rng.integers(20000, 60000, size=(30, 40, 3), dtype=np.uint16)
    dark = rng.integers(0, 30000, size=flat.shape, dtype=np.uint16)
    gain = kestimage.two_point_gain(flat)
    assert gain.dtype == np.float32 and gain.shape == flat.shape
    out = kestimage.apply_gain(flat, gain, dark)
    assert out.dtype == np.uint16
    assert np.array_equal(out, reference(flat, gain, dark))
    # Without a dark frame the flat itself comes out flat, at its means.
    means = flat.reshape(-1, 3).mean(axis=0)
    assert np.abs(kestimage.apply_gain(flat, gain) - means).max() <= 1


def test_grey_maps_and_two_point_known_values():
    flat = np.array([[1000, 2000], [3000, 0]], np.uint16)
    gain = kestimage.two_point_gain(flat)
    assert gain.shape == (2, 2)
    assert gain.tolist() == [[1.5, 0.75], [0.5, 1500.0]]
    assert kestimage.two_point_gain(flat[..., None]).shape == (2, 2, 1)


def test_grey_frame_takes_the_green_channel_of_a_colour_map():
    frame = np.full((4, 5), 100, np.uint8)
    gain = np.dstack([np.full((4, 5), g, np.float32) for g in (0.5, 1.5, 2.0)])
    with pytest.warns(UserWarning, match="green channel"):
        out = kestimage.apply_gain(frame, gain)
    assert np.all(out == 150)


def test_alpha_is_left_alone_and_in_place():
    frame = np.full((3, 3, 4), 100, np.uint8)
    frame[..., 3] = 7
    gain = np.full((3, 3, 3), 3.0, np.float32)
    assert kestimage.apply_gain(frame, gain, inplace=True) is frame
    assert np.all(frame[..., :3] == 255) and np.all(frame[..., 3] == 7)


frame = np.full((4, 6, 3), 100, np.uint8)
good = np.ones((4, 6, 3), np.float32)


@pytest.mark.parametrize(
    "args, message",
    [
        ((frame, good[:3]), r"gain of shape \(3, 6, 3\) does not fit img of shape \(4, 6, 3\)"),
        ((frame, good[..., :1]), "does not fit"),
        ((frame[..., 0], good[:, :5, 0]), "does not fit"),
        ((frame, good.astype(np.float16)), "gain must be a float32 or float64 array, not float16"),
        ((frame, np.where(np.eye(4, 6, dtype=bool)[..., None], np.nan, good).astype(np.float32)), "not a number"),
        ((frame, np.zeros_like(good)), "zero"),
        ((frame, -good), "negative"),
        ((frame, np.full_like(good, np.inf)), "infinite"),
        ((frame, good, frame.astype(np.uint16)), "dark .* must have the size and dtype of img"),
        ((frame, good, frame[:2]), "dark"),
        ((frame.astype(np.float64), good), "img must be a uint8, uint16 or float32 array, not float64"),
    ],
)
def test_refusals(args, message):
    before = args[0].copy()
    with pytest.raises(ValueError, match=message):
        kestimage.apply_gain(*args)
    assert np.array_equal(args[0], before)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("bad_row", [0, 17, 39])
def test_a_bad_gain_leaves_the_frame_in_place_as_it_was(dtype, bad_row):
    # The gains are checked band by band as they are applied: a bad one far
    # down the map must still leave the caller's frame untouched.
    img = np.arange(40 * 7 * 3, dtype=dtype).reshape(40, 7, 3)
    before = img.copy()
    gain = np.full((40, 7, 3), 2.0, np.float32)
    gain[bad_row, 3, 1] = np.nan
    with pytest.raises(ValueError, match="not a number"):
        kestimage.apply_gain(img, gain, inplace=True)
    assert np.array_equal(img, before)
    gain[bad_row, 3, 1] = 2.0
    expected = np.minimum(before.astype(np.int64) * 2, np.iinfo(dtype).max)
    assert np.array_equal(kestimage.apply_gain(img, gain, inplace=True), expected)


def test_float_frames_keep_float_precision_and_float64_maps_are_taken():
    rng = np.random.default_rng(5)
    flat = rng.uniform(0.2, 1.4, size=(20, 30, 3)).astype(np.float32)
    gain = kestimage.two_point_gain(flat)
    assert gain.dtype == np.float32
    means = flat.reshape(-1, 3).astype(np.float64).mean(axis=0)
    assert np.allclose(gain, (means / flat).astype(np.float32), rtol=1e-6)
    frame = flat * np.float32(2)
    dark = np.full_like(flat, 0.1)
    out = kestimage.apply_gain(frame, gain.astype(np.float64), dark)
    assert out.dtype == np.float32
    assert np.array_equal(out, np.maximum(frame - dark, 0) * gain)
    # Not clipped at 1.0.
    assert out.max() > 1.0 and not np.isnan(out).any()
