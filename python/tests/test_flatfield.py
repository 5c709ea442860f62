"""Flat fielding: the frequency-domain and two-point gain maps, and the
power-spectrum display image."""

import cv2
import numpy as np
import pytest

import kestimage


def test_frequency_map_equals_the_object(slide):
    gain = kestimage.flat_field_gain(slide, method="frequency")
    assert gain.shape == slide.shape and gain.dtype == np.float32
    kest = kestimage.Kest()
    assert np.array_equal(gain, kest.flat_field_gain(slide))
    # The object keeps the map's targets.
    assert kest.means != kestimage.Means(0.0, 0.0, 0.0)


def test_frequency_map_flattens_a_vignetted_frame():
    y, x = np.mgrid[0:240, 0:320]
    light = 1.0 - 0.4 * ((x - 160) ** 2 + (y - 120) ** 2) / 160**2
    img = np.dstack([180 * light, 190 * light, 200 * light]).astype(np.uint8)
    flat = img * kestimage.flat_field_gain(img, method="frequency")
    assert flat[5, 5].mean() == pytest.approx(flat[120, 160].mean(), rel=0.05)


def test_frequency_map_rgb_is_the_reversed_bgr_call(photo):
    expected = kestimage.flat_field_gain(photo, method="frequency")[..., ::-1]
    assert np.array_equal(kestimage.flat_field_gain(photo[..., ::-1], method="frequency", rgb=True), expected)


def test_frequency_map_without_a_bright_region():
    with pytest.raises(kestimage.CorrectionError, match="no bright region"):
        kestimage.flat_field_gain(np.zeros((64, 64, 3), np.uint8), method="frequency")


def test_two_point_known_values():
    flat = np.full((1, 2, 3), 50, np.uint8)
    flat[0, :, 0] = (100, 200)
    flat[0, 1, 2] = 0  # divides as 1, counts as 0 in the mean
    gain = kestimage.two_point_gain(flat)
    assert gain[0, :, 0].tolist() == [1.5, 0.75]
    assert gain[0, :, 1].tolist() == [1.0, 1.0]
    assert gain[0, :, 2].tolist() == [0.5, 25.0]


def test_two_point_equals_the_object(photo):
    gain = kestimage.two_point_gain(photo)
    assert np.array_equal(gain, kestimage.Kest().two_point_gain(photo))
    assert np.array_equal(kestimage.two_point_gain(photo[..., ::-1], rgb=True), gain[..., ::-1])


def test_power_spectrum_of_a_point():
    spectrum = np.zeros((6, 8), complex)
    spectrum[0, 0] = 100
    display = kestimage.power_spectrum(spectrum)
    assert display.dtype == np.float64 and display.shape == (6, 8)
    assert np.unravel_index(display.argmax(), display.shape) == (3, 4)
    assert display.min() == 0.0 and display.max() == 1.0


def test_power_spectrum_of_a_frame_is_its_transform(photo):
    grey = cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY)
    pairs = cv2.dft(grey.astype(np.float64), flags=cv2.DFT_COMPLEX_OUTPUT)
    display = kestimage.power_spectrum(grey)
    assert np.array_equal(display, kestimage.power_spectrum(pairs[..., 0] + 1j * pairs[..., 1]))
    assert np.array_equal(display, kestimage.power_spectrum(grey.astype(np.float64)))
    assert display.min() >= 0.0 and display.max() <= 1.0
    colour = kestimage.power_spectrum(photo)
    assert np.array_equal(colour, kestimage.power_spectrum(photo[..., ::-1], rgb=True))


def test_power_spectrum_uniform_is_black():
    assert not kestimage.power_spectrum(np.zeros((4, 4), complex)).any()


@pytest.mark.parametrize("name", ["flat_field_gain", "two_point_gain"])
def test_maps_into_the_callers_array(photo, name):
    for function in (getattr(kestimage, name), getattr(kestimage.Kest(), name)):
        out = np.full(photo.shape, -1, np.float32)
        assert function(photo, out=out) is out
        assert np.array_equal(out, function(photo))
        assert np.array_equal(function(photo[..., ::-1], rgb=True, out=out), function(photo)[..., ::-1])


@pytest.mark.parametrize(
    "out, message",
    [
        (np.zeros((400, 600, 3), np.float64), "out must be a float32 array"),
        (np.zeros((400, 601, 3), np.float32), r"out must have the shape \(400, 600, 3\)"),
        (np.zeros((400, 600, 3), np.float32)[:, ::-1], "out is not C-contiguous"),
        (np.lib.stride_tricks.as_strided(np.zeros(3, np.float32), (400, 600, 3), (0, 0, 4), writeable=False), "out is read-only"),
    ],
    ids=["dtype", "shape", "strides", "read-only"],
)
def test_maps_refuse_an_unfit_out(photo, out, message):
    with pytest.raises(ValueError, match=message):
        kestimage.two_point_gain(photo, out=out)


def test_maps_refuse_an_out_sharing_the_input():
    buffer = np.zeros(4 * 8 * 3 * 5, np.uint8)
    flat = buffer[: 4 * 8 * 3].reshape(4, 8, 3)
    flat[:] = 100
    out = buffer.view(np.float32)[: 4 * 8 * 3].reshape(4, 8, 3)
    with pytest.raises(ValueError, match="out must not share memory with the input"):
        kestimage.two_point_gain(flat, out=out)


def test_a_failed_map_leaves_out_alone():
    out = np.full((64, 64, 3), 7, np.float32)
    with pytest.raises(kestimage.CorrectionError):
        kestimage.flat_field_gain(np.zeros((64, 64, 3), np.uint8), method="frequency", out=out)
    assert np.all(out == 7)
