"""How arrays reach the library: refusals naming the argument, other strides
copied once, in place only on arrays that can be written where they are."""

import numpy as np
import pytest

import kestimage
from conftest import writable

colour = np.zeros((8, 8, 3), np.uint8)
huge = np.lib.stride_tricks.as_strided(colour, shape=(50000, 50000, 3), strides=(0, 0, 1))
read_only = colour.copy()
read_only.setflags(write=False)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kestimage.white_balance(colour.astype(np.float64)), "img must be a uint8, uint16 or float32 array, not float64"),
        (lambda: kestimage.smooth(colour.astype(np.int16)), "img must be a uint8, uint16 or float32 array, not int16"),
        (lambda: kestimage.white_balance(colour[0, 0]), r"of shape \(3,\)"),
        (lambda: kestimage.correct_background(np.zeros((8, 8, 5), np.uint8)), "img has 5 channels"),
        (lambda: kestimage.flat_field_gain(np.zeros((8, 8, 5), np.float32)), "img has 5 channels"),
        (lambda: kestimage.denoise(np.zeros((2, 8, 8, 3), np.uint8)), "img must be H x W or H x W x C"),
        (lambda: kestimage.white_balance(np.zeros((0, 8, 3), np.uint8)), "img is empty"),
        (lambda: kestimage.smooth(np.zeros((8, 0), np.uint8)), "img is empty"),
        (lambda: kestimage.white_balance(huge), "img is too large"),
        (lambda: kestimage.two_point_gain(colour.astype(np.float64)), "flat must be a uint8, uint16 or float32 array, not float64"),
        (lambda: kestimage.white_balance("photo.png"), "^img must be a numpy array, not str$"),
        (lambda: kestimage.smooth(None), "^img must be a numpy array, not NoneType$"),
        (lambda: kestimage.flip(b"photo.png", 0), "^img must be a numpy array, not bytes$"),
        (lambda: kestimage.apply_gain(colour, None), "^gain must be a numpy array, not NoneType$"),
        (lambda: kestimage.apply_gain(colour, np.ones((8, 8, 3), np.float32), dark=[object()]), "^dark must be a numpy array, not list$"),
        (lambda: kestimage.power_spectrum(np.zeros((8, 8, 2), np.uint8)), "img has 2 channels"),
        (lambda: kestimage.power_spectrum(np.zeros((2, 2, 2), complex)), "complex spectrum"),
        (lambda: kestimage.Balance(kestimage.Gains.from_raw(64, 64, 64), kestimage.Means(1, 1, 1)).apply(colour[..., :2]), "img has 2 channels"),
        (lambda: kestimage.tone_tables(gamma=1).apply(colour.astype(np.int8)), "img must be a uint8, uint16 or float32 array, not int8"),
    ],
)
def test_refusals_name_the_argument(call, message):
    with pytest.raises(ValueError, match=message):
        call()


in_place_calls = {
    "balance": lambda img: kestimage.Balance(kestimage.Gains.from_raw(64, 64, 64), kestimage.Means(1, 1, 1)).apply(
        img, inplace=True
    ),
    "background": lambda img: kestimage.correct_background(img, method="wavelet", inplace=True),
    "smooth": lambda img: kestimage.smooth(img, inplace=True),
    "denoise": lambda img: kestimage.denoise(img, inplace=True),
    "flip": lambda img: kestimage.flip(img, 1, inplace=True),
    "tables": lambda img: kestimage.tone_tables(gamma=0.5).apply(img, inplace=True),
    "object": lambda img: kestimage.Kest().smooth(img, inplace=True),
}


@pytest.mark.parametrize("call", in_place_calls.values(), ids=in_place_calls.keys())
@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: read_only, "img is read-only"),
        (lambda: writable(np.zeros((8, 16, 3), np.uint8))[:, ::2], "img is not C-contiguous"),
        (lambda: np.asfortranarray(np.zeros((8, 8, 3), np.uint8)), "img is not C-contiguous"),
        (lambda: colour.tolist(), "img must be a numpy array to be corrected in place, not list"),
    ],
    ids=["read-only", "strided", "fortran", "list"],
)
def test_in_place_refuses_what_it_cannot_write(call, make, message):
    img = make()
    before = np.array(img)
    with pytest.raises(ValueError, match=message):
        call(img)
    assert np.array_equal(np.array(img), before)


def test_other_strides_are_read_from_a_copy(photo):
    wide = np.zeros((photo.shape[0], photo.shape[1] * 2, 3), np.uint8)
    wide[:, ::2] = photo
    strided = wide[:, ::2]
    assert np.array_equal(kestimage.smooth(strided), kestimage.smooth(photo))
    assert kestimage.white_balance(strided) == kestimage.white_balance(photo)
    assert np.array_equal(kestimage.correct_background(photo[..., ::-1], method="wavelet", rgb=True),
                          kestimage.correct_background(np.ascontiguousarray(photo[..., ::-1]), method="wavelet", rgb=True))


def test_results_are_new_arrays_and_inputs_stay(photo):
    out = kestimage.smooth(photo)
    assert not np.shares_memory(out, photo) and out.flags.c_contiguous and out.flags.writeable


def test_in_place_writes_the_callers_memory():
    base = np.zeros((4, 10, 3), np.uint8)
    base[:, :, 0] = np.arange(10)
    view = base[1:3]  # C-contiguous rows of a larger array
    assert kestimage.flip(view, 1, inplace=True) is view
    assert base[1, 0, 0] == 9 and base[0, 0, 0] == 0
