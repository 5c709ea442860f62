"""Every correction of the package on uint8, uint16 and float32 frames, grey,
colour and with alpha, by its one rule: the dtype and shape come back as they
went in; where the operation takes the depth (its description's ``depths``)
nothing is said of precision and a faint ramp keeps its levels; where it does
not, a UserWarning says the precision is reduced."""

import os
import subprocess
import warnings

import numpy as np
import pytest

import kestimage
from kestimage import batch
from kestimage import _core

DEPTHS = {operation["name"]: operation["depths"] for operation in kestimage.operations()}


def deep(photo, dtype):
    """The photograph at the depth, with a faint ramp across it at 16 bits and
    float (1200 levels beyond its 256); floats reach 1.5."""
    if dtype == np.uint8:
        return photo.copy()
    ramp = 2.0 * np.arange(photo.shape[1])[None, :, None]
    levels = photo.astype(np.float64) * 200 + ramp
    if dtype == np.uint16:
        return levels.astype(np.uint16)
    return (levels * (1.5 / (255 * 200 + 1200))).astype(np.float32)


def with_channels(colour, channels):
    if channels == 3:
        return colour
    grey = colour[..., 1].copy()
    if channels == 1:
        return grey
    full = {np.uint8: 255, np.uint16: 65535, np.float32: 1.0}[colour.dtype.type]
    alpha = (np.arange(colour.shape[0]) % 200 / 200 * full).astype(colour.dtype)
    return np.dstack([colour, np.broadcast_to(alpha[:, None], colour.shape[:2])])


def levels(image):
    return len(np.unique(image if image.ndim == 2 else image[..., 0]))


def ones_map(img):
    return np.ones(img.shape[:2] if img.ndim == 2 else img.shape[:2] + (3,), np.float64)  # numpy's default dtype


# The operation, and the package's function that runs it on a frame.
CALLS = {
    "background": kestimage.correct_background,
    "smooth": kestimage.smooth,
    "denoise": kestimage.denoise,
    "flip": lambda img: kestimage.flip(img, 0),
    "apply_gain": lambda img: kestimage.apply_gain(img, ones_map(img)),
}


@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32], ids=["uint8", "uint16", "float32"])
@pytest.mark.parametrize("operation", CALLS)
def test_a_frame_comes_back_at_its_depth(photo, operation, dtype, channels):
    img = with_channels(deep(photo, dtype), channels)
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        try:
            out = CALLS[operation](img)
        except ValueError as refused:
            # Gain maps go to 8- and 16-bit samples: a float frame is refused
            # by its depth, never scaled silently.
            assert operation == "apply_gain" and dtype == np.float32, refused
            assert "float32 frames are not taken by apply_gain" in str(refused)
            return
    assert out.dtype == img.dtype and out.shape == img.shape
    reduced = any("precision reduced" in str(w.message) for w in said)
    if dtype == np.uint8 or np.dtype(dtype).name in DEPTHS[operation]:
        assert not reduced, "the depth is taken: no precision is lost"
    if dtype != np.uint8:
        if reduced:
            assert levels(out) <= 256
        else:
            assert levels(out) > 1000, "nothing said of precision, so none is lost"
    if dtype == np.float32:
        assert not np.isnan(out).any() and out.max() > 1.0
    if channels == 4 and operation in ("background", "denoise"):
        assert np.array_equal(out[..., 3], img[..., 3]), "alpha is set aside and put back"


@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32], ids=["uint8", "uint16", "float32"])
def test_measurements_take_every_frame(photo, dtype, channels):
    img = with_channels(deep(photo, dtype), channels)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        balance = kestimage.white_balance(img)
        gain = kestimage.flat_field_gain(img)
    if channels == 1:
        # Grey taken as colour: nothing to balance, one map for the frame.
        assert balance.gains.raw == (64, 64, 64)
        assert gain.shape == img.shape
    else:
        assert gain.shape == img.shape[:2] + (3,)
    assert gain.dtype == np.float32 and np.isfinite(gain).all()


def test_a_sixteen_bit_photograph_balances_as_its_eight_bit_self(photo):
    # 0 .. 255 x 257 spans the whole 16-bit range and 0 .. 1 the float one:
    # the same regions, whose means are taken at the frame's own precision
    # (the 8-bit means are whole levels), so the gains agree within one
    # 1/64 step and the means within two levels.
    assert photo.min() == 0 and photo.max() == 255
    eight = kestimage.white_balance(photo)
    for img, scale in ((photo.astype(np.uint16) * 257, 257.0), (photo.astype(np.float32) / 255, 1 / 255)):
        balance = kestimage.white_balance(img)
        assert balance.method == eight.method
        assert max(abs(a - b) for a, b in zip(balance.gains.raw, eight.gains.raw)) <= 1
        for name in ("red", "green", "blue"):
            assert abs(getattr(balance.means, name) / scale - getattr(eight.means, name)) < 2


def test_batches_pass_the_depth_through(photo):
    frames = np.stack([deep(photo, np.uint16), deep(photo[::-1], np.uint16)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = batch.correct(frames, "flip", direction="vertical").compute()
        assert out.dtype == np.uint16
        assert np.array_equal(out, frames[:, ::-1])
        smoothed = batch.correct(frames.astype(np.float32) / 65535, "smooth").compute()
    assert smoothed.dtype == np.float32 and smoothed.shape == frames.shape


def test_a_multi_page_tiff_is_corrected_page_by_page_as_the_tool_does(tmp_path, photo):
    cv2 = pytest.importorskip("cv2")
    pages = [deep(photo, np.uint16), deep(photo[::-1], np.uint16)]
    # The pages carry a resolution of 254 per centimetre, which goes to every page of the outputs.
    assert cv2.imwrite(str(tmp_path / "source.tif"), pages[0], [cv2.IMWRITE_TIFF_RESUNIT, 3,
                                                                cv2.IMWRITE_TIFF_XDPI, 254, cv2.IMWRITE_TIFF_YDPI, 254])
    assert _core.write_pages(tmp_path / "pages.tif", pages, metadata_from=tmp_path / "source.tif") == ""
    tool = os.environ.get("KEST_TOOL")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        summary = batch.run([tmp_path / "pages.tif"], tmp_path / "batch", "smooth")
        refused = batch.run([tmp_path / "pages.tif"], tmp_path / "spectrum", "spectrum")
    assert summary.ok and len(summary.records[0]["pages"]) == 2
    read, written = cv2.imreadmulti(str(tmp_path / "batch" / "pages.tif"), flags=cv2.IMREAD_UNCHANGED)
    assert read and [page.dtype for page in written] == [np.uint16, np.uint16]
    for page, result in zip(pages, written):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert np.array_equal(result, kestimage.smooth(page))
    assert "a TIFF of 2 pages, and spectrum makes one picture of each frame" in refused.failed[str(tmp_path / "pages.tif")]
    assert "warnings" not in summary.records[0]
    image = pytest.importorskip("PIL.Image").open(tmp_path / "batch" / "pages.tif")
    for number in range(2):
        image.seek(number)
        assert image.tag_v2[296] == 3 and float(image.tag_v2[282]) == 254
    if tool and os.access(tool, os.X_OK):
        done = subprocess.run([tool, "smooth", str(tmp_path / "pages.tif"), "-o", str(tmp_path / "tool.tif")])
        assert done.returncode == 0
        assert (tmp_path / "tool.tif").read_bytes() == (tmp_path / "batch" / "pages.tif").read_bytes()


@pytest.mark.parametrize("dtype", [np.uint16, np.float32])
def test_the_method_asked_for_is_the_one_run_at_every_depth(photo, dtype):
    # Frames that go through the operation's run (16-bit, float, alpha) take
    # the method the caller names, not the hosts' default.
    img = deep(photo, dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        wavelet = kestimage.correct_background(img, method="wavelet")
        surface = kestimage.correct_background(img, method="surface")
        frequency = kestimage.flat_field_gain(img, method="frequency")
        fitted = kestimage.flat_field_gain(img, method="surface")
    assert not np.array_equal(wavelet, surface)
    assert np.array_equal(surface, kestimage.correct_background(img))
    assert not np.array_equal(frequency, fitted)
    # The surface light is one factor for the three channels.
    assert np.array_equal(fitted[..., 0], fitted[..., 2]) and not np.array_equal(frequency[..., 0], frequency[..., 2])
