"""Smoothing, impulse-noise removal and flips."""

import cv2
import numpy as np
import pytest

import kestimage
from conftest import writable


@pytest.fixture(scope="module")
def noisy(photo):
    rng = np.random.default_rng(7)
    img = photo.copy()
    spots = rng.random(img.shape[:2]) < 0.03
    img[spots] = rng.choice([0, 255], size=(int(spots.sum()), 3))
    img.setflags(write=False)
    return img


@pytest.mark.parametrize("channels", [1, 3, 4])
def test_smooth_is_the_replicated_gaussian(photo, channels):
    img = {1: photo[..., 1], 3: photo, 4: np.dstack([photo, photo[..., :1]])}[channels]
    expected = cv2.GaussianBlur(img, (3, 3), 0, borderType=cv2.BORDER_REPLICATE)
    assert np.array_equal(kestimage.smooth(img), expected)
    assert np.array_equal(kestimage.Kest().smooth(img), expected)
    copy = writable(img)
    assert kestimage.smooth(copy, inplace=True) is copy
    assert np.array_equal(copy, expected)


def test_denoise_filters_each_channel_on_its_own(noisy, photo):
    planes = [kestimage.denoise(np.ascontiguousarray(noisy[..., c])) for c in range(3)]
    out = kestimage.denoise(noisy)
    assert np.array_equal(out, np.dstack(planes))
    # The object's filter is the switching median; the package's default the thresholded one.
    assert np.array_equal(kestimage.Kest().denoise(noisy), kestimage.denoise(noisy, threshold=None))
    # The impulses are gone where the filter reaches, nearer the photograph than a 3 x 3 median.
    inner = (slice(4, -4), slice(4, -4))
    for filtered in (out, kestimage.denoise(noisy, threshold=None)):
        assert np.abs(filtered[inner].astype(int) - photo[inner]).mean() < np.abs(
            cv2.medianBlur(noisy, 3)[inner].astype(int) - photo[inner]).mean()
    copy = writable(noisy)
    kestimage.denoise(copy, inplace=True)
    assert np.array_equal(copy, out)


def test_denoise_known_impulse():
    img = np.full((9, 9), 100, np.uint8)
    img[3, 3:6] = (98, 99, 101)
    img[4, 3] = 102
    img[4, 4] = 255
    assert kestimage.denoise(img)[4, 4] == 100
    img[4, 4] = 103  # 2 levels from a candidate: kept
    assert kestimage.denoise(img)[4, 4] == 103


def test_denoise_leaves_small_frames_alone():
    img = np.arange(16, dtype=np.uint8).reshape(4, 4) * 16
    assert np.array_equal(kestimage.denoise(img), img)


@pytest.mark.parametrize("shape", [(5, 7), (5, 7, 1), (4, 6, 3), (3, 2, 4), (1, 1, 3), (0, 4, 3)])
@pytest.mark.parametrize("axis", [0, 1, "vertical", "horizontal"])
def test_flip_is_numpys(shape, axis):
    img = np.arange(int(np.prod(shape)), dtype=np.uint8).reshape(shape)
    expected = np.flip(img, {"vertical": 0, "horizontal": 1}.get(axis, axis))
    assert np.array_equal(kestimage.flip(img, axis), expected)
    assert np.array_equal(kestimage.Kest().flip(img, axis), expected)
    copy = img.copy()
    assert kestimage.flip(copy, axis, inplace=True) is copy
    assert np.array_equal(copy, expected)


@pytest.mark.parametrize("axis", [2, -1, True, "diagonal", 0.0])
def test_flip_refuses_other_axes(axis):
    with pytest.raises(ValueError, match="axis"):
        kestimage.flip(np.zeros((2, 2), np.uint8), axis)
