"""Background correction: equal to the object's method, the colour order, and
nothing changed when it fails."""

import functools

import numpy as np
import pytest

import kestimage
from conftest import bright_square, writable


def test_equals_the_object_and_flattens(photo):
    # At the object's levels and colour (the hosts' default is most levels,
    # colour kept).
    out = kestimage.correct_background(photo, method="wavelet", levels="auto", keep_colour=False)
    assert out.shape == photo.shape and out.dtype == np.uint8
    assert np.array_equal(out, kestimage.Kest().correct_background(photo))
    assert not np.array_equal(out, photo)


def test_in_place_is_the_same_correction(photo):
    img = writable(photo)
    assert kestimage.correct_background(img, method="wavelet", inplace=True) is img
    assert np.array_equal(img, kestimage.correct_background(photo, method="wavelet"))
    img = writable(photo)
    assert kestimage.Kest().correct_background(img, inplace=True) is img
    assert np.array_equal(img, kestimage.correct_background(photo, method="wavelet", levels="auto", keep_colour=False))


def test_rgb_is_the_reversed_bgr_call(photo):
    expected = kestimage.correct_background(photo, method="wavelet")[..., ::-1]
    assert np.array_equal(kestimage.correct_background(photo[..., ::-1], method="wavelet", rgb=True), expected)
    img = np.ascontiguousarray(photo[..., ::-1])
    kestimage.correct_background(img, method="wavelet", inplace=True, rgb=True)
    assert np.array_equal(img, expected)


@pytest.mark.parametrize("inplace", [False, True])
@pytest.mark.parametrize(
    "img, message",
    [
        (bright_square(256), "larger side is more than 256"),
        (np.zeros((300, 400, 3), np.uint8), "no bright region"),
    ],
    ids=["256-square", "black"],
)
def test_failures_change_nothing(img, message, inplace):
    img = writable(img)
    before = img.copy()
    for correct in (functools.partial(kestimage.correct_background, method="wavelet"),
                    kestimage.Kest().correct_background):
        with pytest.raises(kestimage.CorrectionError, match=message):
            correct(img, inplace=inplace)
        assert np.array_equal(img, before)


def test_just_above_256_is_corrected():
    img = np.zeros((257, 100, 3), np.uint8)
    img[64:192, 20:80] = (150, 180, 200)
    assert kestimage.correct_background(img, method="wavelet").shape == img.shape


def test_a_size_it_cannot_flatten_says_so():
    # 741 x 500 pads to 750 x 500, not a multiple of 4; fit=False pads as the
    # object does.
    img = np.zeros((500, 741, 3), np.uint8)
    img[100:400, 100:600] = (150, 180, 200)
    with pytest.warns(RuntimeWarning, match="not flattened"):
        out = kestimage.correct_background(img, method="wavelet", fit=False, levels="auto", keep_colour=False)
    with pytest.warns(RuntimeWarning, match="not flattened"):
        assert np.array_equal(kestimage.Kest().correct_background(img), out)


def test_a_failure_after_writing_puts_the_frame_back(photo):
    # In place with rgb=True the frame is turned to blue, green, red before
    # the library runs; levels beyond what the frame allows fail after that.
    from kestimage import _core

    img = np.ascontiguousarray(photo[..., ::-1])
    before = img.copy()
    with pytest.raises(ValueError, match="levels"):
        _core.correct_background(img, inplace=True, rgb=True, levels=20)
    assert np.array_equal(img, before)
