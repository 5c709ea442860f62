"""What is measured: the project's corrections through the package (at the
package's defaults and at candidate settings), and the peers a user would
otherwise write, each a few lines over numpy, OpenCV or scikit-image. Every
method takes an 8-bit blue-green-red frame and returns the corrected frame
and what it says (refused, the method that found the gains)."""

from __future__ import annotations

import warnings

import cv2
import numpy as np

import kestimage
from kestimage import _core

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from skimage.restoration import rolling_ball


def project(operation: str, **options):
    """The package's operation at its defaults, or with these options."""

    def run(image):
        try:
            out, record = _core.run_operation(operation, image, options)
        except (ValueError, RuntimeError, kestimage.CorrectionError) as error:
            return image.copy(), {"refused": str(error)}
        fields = record.get("fields", {})
        return out, {"method": fields.get("method"), "warnings": record.get("warnings", [])}

    run.operation = operation
    run.options = options
    return run


# White balance peers: each estimates the light's colour and divides it out,
# brightest channel kept.


def _by_estimate(image, estimate):
    estimate = np.maximum(np.asarray(estimate, np.float64), 1e-6)
    gains = estimate.max() / estimate
    out = np.clip(image.astype(np.float32) * gains.astype(np.float32) + 0.5, 0, 255).astype(np.uint8)
    return out, {}


def grey_world(image):
    return _by_estimate(image, image.reshape(-1, 3).mean(axis=0))


def shades_of_grey(image, p=6):
    samples = image.reshape(-1, 3).astype(np.float64)
    return _by_estimate(image, np.mean(samples**p, axis=0) ** (1 / p))


def white_patch(image):
    samples = image.reshape(-1, 3).astype(np.float64)
    brightness = samples.sum(axis=1)
    top = samples[brightness >= np.percentile(brightness, 99)]
    return _by_estimate(image, top.mean(axis=0))


def max_rgb(image):
    return _by_estimate(image, image.reshape(-1, 3).max(axis=0))


def xphoto(kind):
    def run(image):
        if kind == "simple":
            wb = cv2.xphoto.createSimpleWB()
        elif kind == "grayworld":
            wb = cv2.xphoto.createGrayworldWB()
        else:
            wb = cv2.xphoto.createLearningBasedWB()
        return wb.balanceWhite(image), {}

    return run


# Illumination peers: each estimates the smooth light on a small view of the
# grey frame and divides every channel by it, the brightest part of the light
# taken as full.


def _working(image, side=256):
    grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY).astype(np.float32)
    h, w = grey.shape
    scale = side / max(h, w)
    small = cv2.resize(grey, (max(1, round(w * scale)), max(1, round(h * scale))), interpolation=cv2.INTER_AREA)
    return small


def _divide(image, light_small):
    h, w = image.shape[:2]
    light = cv2.resize(light_small.astype(np.float32), (w, h), interpolation=cv2.INTER_LINEAR)
    light = np.maximum(light, 1.0)
    light = light / np.percentile(light, 99.5)
    light = np.maximum(light, 1 / 8)  # gains at most 8, as a user would cap them
    out = image.astype(np.float32) / light[:, :, None]
    return np.clip(out + 0.5, 0, 255).astype(np.uint8), {}


def gaussian_division(image):
    small = _working(image)
    return _divide(image, cv2.GaussianBlur(small, (0, 0), max(small.shape) / 8, borderType=cv2.BORDER_REPLICATE))


def rolling_ball_light(image):
    small = _working(image)
    # The light is the upper envelope: the ball rolled under the inverted frame.
    light = 255 - rolling_ball(255 - small, radius=max(small.shape) / 6)
    return _divide(image, cv2.GaussianBlur(light, (0, 0), 4))


def polynomial_surface(image, degree=3):
    small = _working(image, 96)
    h, w = small.shape
    y, x = np.mgrid[0:h, 0:w]
    x = x.ravel() / w - 0.5
    y = y.ravel() / h - 0.5
    terms = [x**i * y**j for i in range(degree + 1) for j in range(degree + 1 - i)]
    basis = np.stack(terms, axis=1)
    values = np.log(np.maximum(small.ravel(), 1.0))
    coefficients, *_ = np.linalg.lstsq(basis, values, rcond=None)
    return _divide(image, np.exp(basis @ coefficients).reshape(h, w))


def top_hat(image):
    small = _working(image)
    size = max(small.shape) // 8 | 1
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (size, size))
    # The closing is the light under which the dark objects sit (a black
    # top-hat is the closing minus the frame).
    light = cv2.morphologyEx(small, cv2.MORPH_CLOSE, kernel, borderType=cv2.BORDER_REPLICATE)
    return _divide(image, cv2.GaussianBlur(light, (0, 0), 4))


# Impulse noise peers.


def median_blur(size):
    return lambda image: (cv2.medianBlur(image, size), {})


def thresholded_median(threshold=40):
    def run(image):
        median = cv2.medianBlur(image, 3)
        far = np.abs(image.astype(np.int16) - median) > threshold
        return np.where(far, median, image), {}

    return run


def nothing(image):
    return image.copy(), {}
