"""White balance: the estimate, its gains applied, and its failure."""

import numpy as np
import pytest

import kestimage
from conftest import bright_square


def test_known_square():
    balance = kestimage.white_balance(bright_square())
    # 64 x the largest mean / each mean, truncated.
    assert balance.gains.raw == (64, 64 * 200 // 180, 64 * 200 // 150)
    assert balance.gains.blue == balance.gains.raw[2] / 64
    assert balance.means == kestimage.Means(blue=150.0, green=180.0, red=200.0)


@pytest.mark.parametrize("name", ["photo", "slide"])
def test_the_bright_regions_equal_the_object_on_photographs(name, request):
    img = request.getfixturevalue(name)
    kest = kestimage.Kest()
    assert kestimage.white_balance(img, estimate="bright-regions") == kest.white_balance(img)
    assert kest.means == kestimage.white_balance(img, estimate="bright-regions").means


def test_the_white_point_takes_out_a_cast_that_clipped_the_highlights(slide):
    # A warm light at 1.1 x the exposure: red clips where the slide is
    # brighter than 232, and its white is carried over from green and blue.
    light = np.array([0.58, 0.8, 1.0]) * 1.1  # blue, green, red
    cast = np.clip(slide * light + 0.5, 0, 255).astype(np.uint8)
    balance = kestimage.white_balance(cast)
    assert balance.method == "white-point"
    white = light[::-1] * np.array(balance.gains.raw) / 64
    assert np.ptp(white / white.max()) < 1 / 64  # within a step of the gains
    assert kestimage.white_balance(slide).gains.raw == (64, 64, 64)


def test_rgb_is_the_reversed_bgr_call(photo):
    assert kestimage.white_balance(photo[..., ::-1], rgb=True) == kestimage.white_balance(photo)


def test_apply_maps_through_the_gain_tables(photo):
    balance = kestimage.white_balance(photo)
    tables = kestimage.Kest().tone_tables(gains=balance.gains)
    expected = np.dstack([tables.gain_blue[photo[..., 0]], tables.gain_green[photo[..., 1]],
                          tables.gain_red[photo[..., 2]]])
    assert np.array_equal(balance.apply(photo), expected)
    rgb = photo[..., ::-1].copy()
    assert np.array_equal(balance.apply(rgb, rgb=True), expected[..., ::-1])
    assert balance.apply(rgb, inplace=True, rgb=True) is rgb
    assert np.array_equal(rgb, expected[..., ::-1])


@pytest.mark.parametrize("level", [0, 255], ids=["black", "clipped-white"])
def test_nothing_to_measure(level):
    img = np.full((40, 50, 3), level, np.uint8)
    kest = kestimage.Kest()
    with pytest.raises(kestimage.CorrectionError, match="no bright region"):
        kestimage.white_balance(img, estimate="bright-regions")
    # The white point refuses black alone: clipped white is its own white.
    if level == 0:
        with pytest.raises(kestimage.CorrectionError):
            kestimage.white_balance(img)
    else:
        assert kestimage.white_balance(img).gains.raw == (64, 64, 64)
    with pytest.raises(kestimage.CorrectionError):
        kest.white_balance(img)
    assert kest.means == kestimage.Means(0.0, 0.0, 0.0)
    assert np.all(img == level)


def test_otsu_stats_are_kept():
    kest = kestimage.Kest()
    kest.white_balance(bright_square())
    stats = kest.otsu_stats
    assert 0 < stats.mean and 0 < stats.low_mean < stats.high_mean


def test_balance_is_frozen():
    balance = kestimage.white_balance(bright_square())
    with pytest.raises(AttributeError):
        balance.gains = None


@pytest.mark.parametrize("dtype, scale", [(np.uint16, 257), (np.float32, 1 / 255)])
def test_deeper_frames_balance_at_their_own_precision(photo, dtype, scale):
    """A frame of 8-bit levels at 16 bits or float: the gains within one step
    of the 8-bit ones (the working view is scaled at the frame's precision),
    the result the 8-bit one of the same gains scaled, within one level, and
    more levels kept."""
    balance = kestimage.white_balance(photo)
    deep = (photo.astype(np.float64) * scale).astype(dtype)
    deep_balance = kestimage.white_balance(deep)
    assert deep_balance.method == balance.method
    assert np.abs(np.subtract(deep_balance.gains.raw, balance.gains.raw)).max() <= 1
    out = deep_balance.apply(deep)
    assert out.dtype == dtype
    eight = deep_balance.apply(photo).astype(np.float64)
    assert np.abs(np.minimum(out / scale, 255) - eight).max() <= 1 + 1e-3
    ramp = (1000 + np.arange(512 * 512 * 3) % 3000).reshape(512, 512, 3).astype(np.uint16)
    assert len(np.unique(kestimage.Balance(balance.gains, balance.means).apply(ramp))) > 1000
