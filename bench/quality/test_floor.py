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


NOT_YET = pytest.mark.xfail(strict=True, reason="a goal of the quality benchmark that the default does not meet yet")


def balance_error(clean, truth):
    degraded = cases.cast(clean, truth)
    out, record = run("balance", degraded)
    assert record["fields"]["method"] == "white-point"
    return metrics.balance(degraded, out, truth, clean)["error"]


# Scenes with a white of their own: a cast that clips the brightest channel
# is taken out within the benchmark's goal of 0.8 degrees.
@pytest.mark.parametrize("name", ["camera", "immunohistochemistry"])
@pytest.mark.parametrize("cast", ["3000K", "5000K", "8000K", "green", "magenta"])
def test_white_balance_takes_out_a_cast_that_clipped_the_highlights(name, cast):
    assert balance_error(small(name), cases.CASTS[cast]) <= 0.8


# Scenes with warm colour of their own in their highlights: red's white,
# carried over from green and blue where it clipped, comes out too high. The
# astronaut's edges are grey on the whole and give it; the coffee's and the
# rocket's are not, and fail the check against green and blue.
@pytest.mark.parametrize("name", ["astronaut"] + [pytest.param(n, marks=NOT_YET) for n in ("coffee", "rocket")])
def test_white_balance_takes_out_a_warm_cast_on_a_colourful_scene(name):
    assert balance_error(small(name), cases.CASTS["3000K"]) <= 0.8


# A frame without a cast keeps its colour: its white reaches the top in every
# channel. The cat has no white: its brightest fur is taken for white.
@pytest.mark.parametrize(
    "name", ["astronaut", "coffee", "rocket", "immunohistochemistry", pytest.param("chelsea", marks=NOT_YET)]
)
def test_white_balance_leaves_a_frame_without_a_cast_as_it_is(name):
    assert balance_error(small(name), (1, 1, 1)) < 1


@pytest.mark.parametrize("name", ["immunohistochemistry", "astronaut"])
def test_background_keeps_fine_detail_and_colour(name):
    clean = small(name)
    lit = cases.lit(clean, cases.field(clean.shape, "radial"))
    out, _ = run("background", lit)
    measured = metrics.illumination(clean, lit, out)
    assert measured["detail"] >= 0.98 and measured["colour_kept"] >= 0.95


# Scenes that leave the surface through their bright regions alone: the
# field comes off as it does from the clean frame (the light read from the
# gradients, which drift with a scene's own slow shading, left to scenes of
# bright and dark regions such as the cameraman's).
@pytest.mark.parametrize("name", ["coffee", "chelsea", "camera", "cell"])
@pytest.mark.parametrize("kind", ["radial", "tilted"])
def test_background_takes_off_the_field(name, kind):
    clean = small(name)
    lit = cases.lit(clean, cases.field(clean.shape, kind))
    out, _ = run("background", lit)
    clean_out, _ = run("background", clean)
    assert metrics.field_removed(clean, clean_out, out) < 0.03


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
