"""The quality floor: each host default on a handful of small real images
(scikit-image's bundled photographs and micrographs) meets the floor that the
quality benchmark (docs/quality.md) sets for it. A floor that a default does
not meet yet is marked so (strict: it fails once the default meets it, so the
mark is taken off)."""

import os
import sys

import cv2
import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import metrics  # noqa: E402
import kestimage  # noqa: E402
from kestimage import _core  # noqa: E402


def small(name, width=384):
    image = cases.load(name)
    h, w = image.shape[:2]
    return cv2.resize(image, (width, round(h * width / w)), interpolation=cv2.INTER_AREA)


def run(operation, image, **options):
    out, record = _core.run_operation(operation, image, options)
    return out, record


PHOTOS = ["astronaut", "coffee", "chelsea"]


@pytest.mark.parametrize("name", PHOTOS + ["rocket", "cell"])
def test_denoise_leaves_a_clean_frame_nearly_unchanged(name):
    image = small(name)
    out, record = run("denoise", image)
    assert np.mean(out != image) < 0.001
    assert record["fields"]["changed"] == np.mean(out != image)


def test_denoise_removes_an_isolated_impulse_on_a_flat_field():
    flat = np.full((32, 32, 3), 128, np.uint8)
    flat[16, 16, 2] = 255
    out, _ = run("denoise", flat)
    assert np.all(out == 128)


@pytest.mark.parametrize("name", PHOTOS)
def test_denoise_beats_a_3x3_median_on_salt_and_pepper(name):
    clean = small(name)
    noisy = cases.impulses(clean, 0.05, 3)
    out, _ = run("denoise", noisy)
    assert metrics.psnr(clean, out) >= metrics.psnr(clean, cv2.medianBlur(noisy, 3))


@pytest.mark.parametrize("name", ["astronaut", "immunohistochemistry"])
def test_white_balance_clips_nothing_on_an_uncast_frame(name):
    image = small(name)
    out, record = run("balance", image)
    assert record["fields"]["clipped"] < 0.01 and not record["warnings"]


@pytest.mark.parametrize("name", ["immunohistochemistry", "astronaut"])
def test_background_keeps_fine_detail_and_colour(name):
    clean = small(name)
    lit = cases.lit(clean, cases.field(clean.shape, "radial"))
    out, _ = run("background", lit)
    measured = metrics.illumination(clean, lit, out)
    assert measured["detail"] >= 0.98 and measured["colour_kept"] >= 0.95


def test_background_gives_black_no_colour():
    clean = small("retina")
    out, _ = run("background", clean)
    _, a, b = metrics.chroma(out)
    black = cv2.cvtColor(clean, cv2.COLOR_BGR2GRAY) < 16
    assert np.hypot(a, b)[black].mean() < 3


@pytest.mark.parametrize("name", PHOTOS)
def test_flat_field_grey_mode_keeps_the_frame_s_level(name):
    # Near 1 (the object's grey case gives a colour photograph 2.2); lowered a
    # little where a gain just above 1 would clip the light parts.
    image = small(name)
    gain = kestimage.flat_field_gain(image, method="frequency", mode="grey")
    assert 0.9 < np.median(gain) < 1.05


@pytest.mark.parametrize("name", PHOTOS)
def test_flat_field_grey_mode_does_not_clip(name):
    image = small(name)
    _, record = run("flatfield", image, method="frequency", mode="grey")
    assert record["fields"]["clipped"] < 0.01


@pytest.mark.parametrize("name", PHOTOS + ["camera"])
@pytest.mark.parametrize("kind", ["radial", "tilted"])
def test_flat_field_is_no_worse_than_doing_nothing_on_a_photograph(name, kind):
    clean = small(name)
    lit = cases.lit(clean, cases.field(clean.shape, kind))
    out, _ = run("flatfield", lit)
    assert metrics.psnr(clean, out) >= metrics.psnr(clean, lit)


def test_flat_field_says_when_one_frame_cannot_tell_the_light_from_the_scene():
    _, record = run("flatfield", small("camera"))
    assert any("calibrate --estimate" in warning for warning in record["warnings"])


def test_tone_contrast_goes_smoothly_from_no_change_to_strong():
    image = small("astronaut")
    changes = []
    for factor in (1.0, 1.1, 1.2, 1.5, 2.0, 4.0):
        out, record = run("tone", image, contrast=factor)
        changes.append(np.mean(np.abs(out.astype(np.int16) - image)))
        # The curve keeps black and white; only a strong one folds the
        # darkest few levels into 0.
        assert record["fields"]["clipped"] < (0.01 if factor <= 1.2 else 0.25)
    assert changes[0] == 0 and changes[1] < 5
    assert all(a < b for a, b in zip(changes, changes[1:]))
