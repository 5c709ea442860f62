"""The correction options as keyword arguments: each does its job, the
defaults of the library's object stay one argument away, and bad values are
refused naming the argument."""

import functools
import warnings

import numpy as np
import pytest

import kestimage
from conftest import bright_square, writable


def cool_slide(height=300, width=400):
    """A bright slide under bluish light: every background pixel's blue is
    above 240; a few pink cells."""
    rng = np.random.default_rng(5)
    img = np.empty((height, width, 3), np.int16)
    img[:] = (250, 234, 212)
    img += rng.integers(-3, 4, (height, width, 1), dtype=np.int16)
    y, x = np.mgrid[0:height, 0:width]
    for cy, cx, r in [(60, 80, 20), (200, 300, 25), (150, 150, 15)]:
        img[(y - cy) ** 2 + (x - cx) ** 2 < r * r] = (205, 150, 195)
    return np.clip(img, 0, 255).astype(np.uint8)


def test_white_balance_fallbacks_and_clip():
    img = cool_slide()
    with pytest.raises(kestimage.CorrectionError, match="fallback="):
        kestimage.white_balance(img, estimate="bright-regions")
    for options, method in [
        ({"fallback": "grey-world"}, "grey-world"),
        ({"fallback": "gray-world"}, "grey-world"),
        ({"fallback": "white-patch"}, "white-patch"),
        ({"clip": 255}, "bright-regions"),
    ]:
        balance = kestimage.white_balance(img, estimate="bright-regions", **options)
        assert balance.method == method, options
        background = balance.apply(img)[5:40, 150:300].reshape(-1, 3).mean(axis=0)
        assert np.ptp(background) < 8, (options, background)
    # The shades of grey and the white point (the default) measure the
    # bluish slide without a fallback.
    for options, method in [({"estimate": "shades-of-gray"}, "shades-of-grey"), ({}, "white-point")]:
        balance = kestimage.white_balance(img, **options)
        assert balance.method == method
        assert np.ptp(balance.apply(img)[5:40, 150:300].reshape(-1, 3).mean(axis=0)) < 8
    assert kestimage.white_balance(
        img[..., ::-1], rgb=True, estimate="bright-regions", fallback="gray-world"
    ) == kestimage.white_balance(img, estimate="bright-regions", fallback="gray-world")


def test_a_dark_frame_has_no_bright_region_above_the_floor():
    # Noise of levels 0 to 30: the object finds "bright regions" of means near
    # 20 in it; the package's floor (32) does not.
    img = np.random.default_rng(3).integers(0, 31, (300, 400, 3)).astype(np.uint8)
    found = kestimage.Kest().white_balance(img)
    assert max(found.means.red, found.means.green, found.means.blue) < 32
    bright_regions = functools.partial(kestimage.white_balance, estimate="bright-regions")
    assert bright_regions(img, floor=0) == found
    for call in (bright_regions, lambda img: kestimage.flat_field_gain(img, method="frequency")):
        with pytest.raises(kestimage.CorrectionError, match="floor"):
            call(img)
    assert bright_regions(img, fallback="grey-world").method == "grey-world"
    assert bright_regions(bright_square(), floor=200).method == "bright-regions"
    with pytest.raises(kestimage.CorrectionError):
        bright_regions(bright_square(), floor=201)
    # The white point takes the noise's brightest levels, alike in every
    # channel, as white: gains of 1, no colour.
    assert kestimage.white_balance(img).gains.raw == (64, 64, 64)


def test_fit_flattens_what_the_object_leaves():
    # 741 x 500: the object's padding (750) does not split into 2 levels.
    y, x = np.mgrid[0:500, 0:741]
    ramp = 70 + 110 * (0.6 * x / 740 + 0.4 * y / 499)
    texture = 1 + 0.25 * np.sin(2 * np.pi * x / 12) * np.sin(2 * np.pi * y / 10)
    img = np.dstack([np.clip(ramp * texture, 0, 255).astype(np.uint8)] * 3)
    with pytest.warns(kestimage.FitWarning, match="741 x 500 frame was padded to 744 x 500"):
        fitted = kestimage.correct_background(img, method="wavelet", levels="auto")
    with pytest.warns(RuntimeWarning, match="not flattened"):
        plain = kestimage.correct_background(img, method="wavelet", fit=False, levels="auto")

    def spread(out):
        means = [out[r : r + 250, c : c + 370, 0].mean() for r in (0, 250) for c in (0, 370)]
        return max(means) - min(means)

    assert spread(plain) > 40 and spread(fitted) <= 2


def test_fit_changes_nothing_where_the_object_flattens(photo):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # At the object's levels: at the most a frame allows, the object's
        # padding need not split.
        fitted = kestimage.correct_background(photo, method="wavelet", levels="auto")
        assert np.array_equal(fitted, kestimage.correct_background(photo, method="wavelet", fit=False, levels="auto"))


def test_background_level_keep_colour_and_blur(slide):
    white = kestimage.correct_background(slide, method="wavelet", background=235, levels=1)
    mean = kestimage.correct_background(slide, method="wavelet", levels=1)
    # Levels 1 flattens down to fine scales: the whole frame takes the level.
    assert abs(np.median(white.max(axis=2)) - 235) <= 3
    assert np.median(mean.max(axis=2)) < 215
    kept = kestimage.correct_background(slide, method="wavelet", keep_colour=True, no_blur=True)
    removed = kestimage.correct_background(slide, method="wavelet", keep_colour=False, no_blur=True)
    assert (kept.max(axis=2) != kept.min(axis=2)).sum() > (removed.max(axis=2) != removed.min(axis=2)).sum()


def test_in_place_with_options_is_the_same_correction(slide):
    img = writable(slide)
    assert kestimage.correct_background(img, method="wavelet", inplace=True, background=235) is img
    assert np.array_equal(img, kestimage.correct_background(slide, method="wavelet", background=235))


def test_flat_field_cap_mode_and_shading(photo):
    free = kestimage.flat_field_gain(photo, method="frequency", max_gain=None)
    assert np.array_equal(free, kestimage.Kest().flat_field_gain(photo))
    assert free.max() > 4
    capped = kestimage.flat_field_gain(photo, method="frequency")
    assert capped.max() <= 4 and np.array_equal(capped, np.minimum(free, np.float32(4)))
    assert kestimage.flat_field_gain(photo, method="frequency", max_gain=1.2).max() <= 1.2

    grey = kestimage.flat_field_gain(photo, method="frequency", mode="grey")
    assert np.array_equal(grey[..., 0], grey[..., 1]) and np.array_equal(grey[..., 0], grey[..., 2])
    assert not np.array_equal(kestimage.flat_field_gain(photo, method="frequency", mode="colour")[..., 0], grey[..., 0])

    shading = kestimage.flat_field_gain(photo, method="frequency", shading_only=True, max_gain=None)
    ratio = shading / free
    assert np.allclose(ratio, ratio[0, 0], rtol=1e-6)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda img: kestimage.white_balance(img, clip=256), "clip"),
        (lambda img: kestimage.white_balance(img, clip=True), "clip"),
        (lambda img: kestimage.white_balance(img, fallback="greyish"), "fallback"),
        (lambda img: kestimage.white_balance(img, floor=256), "floor"),
        (lambda img: kestimage.correct_background(img, method="wavelet", floor=-1), "floor"),
        (lambda img: kestimage.correct_background(img, method="wavelet", levels=0), "levels"),
        (lambda img: kestimage.correct_background(img, method="wavelet", levels=8), "levels"),
        (lambda img: kestimage.correct_background(img, method="wavelet", background="white"), "background"),
        (lambda img: kestimage.correct_background(img, method="wavelet", background=256), "background"),
        (lambda img: kestimage.flat_field_gain(img, method="frequency", max_gain=0), "max_gain"),
        (lambda img: kestimage.flat_field_gain(img, method="frequency", max_gain=float("nan")), "max_gain"),
        (lambda img: kestimage.flat_field_gain(img, method="frequency", mode="bright"), "mode"),
        (lambda img: kestimage.flat_field_gain(img, method="frequency", mode="gray "), "mode"),
        (lambda img: kestimage.tone_tables(gamma="x"), "^gamma must be a number, not 'x'$"),
        (lambda img: kestimage.Kest().tone_tables(gamma=None, contrast="x"), "^contrast must be a whole number"),
        (lambda img: kestimage.tone_tables(saturation=1.5), "^saturation must be a whole number"),
        (lambda img: kestimage.tone_tables(gains=64), "^gains must be three values"),
        (lambda img: kestimage.tone_tables(gains="rgb"), "^gains must be three values"),
        (lambda img: kestimage.flip(img, 2), "^axis must be 0"),
    ],
)
def test_bad_values_are_refused_by_name(photo, call, name):
    img = writable(photo)
    before = img.copy()
    with pytest.raises(ValueError, match=name):
        call(img)
    assert np.array_equal(img, before)
