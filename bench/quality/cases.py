"""The benchmark's frames: scikit-image's bundled photographs and micrographs,
at their size and scaled to camera sizes, and degradations of known truth
(casts, illumination fields, dark offsets, impulse noise)."""

from __future__ import annotations

import warnings

import cv2
import numpy as np

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from skimage import data

# Photographs of scenes, and micrographs (a bright-field slide, a grey
# micrograph, a retina with its black surround, a dark sky field).
PHOTOGRAPHS = ["astronaut", "chelsea", "coffee", "rocket", "camera", "motorcycle"]
MICROGRAPHS = ["immunohistochemistry", "cell", "retina", "hubble_deep_field"]
# Sizes beside each image's own (width, height).
CAMERA_SIZES = [(2592, 1944), (4000, 3000)]

# Casts as the gains the light puts on red, green and blue, brightest 1:
# colour temperatures from warm to cold, and tints.
CASTS = {
    "3000K": (1.00, 0.80, 0.58),
    "4000K": (1.00, 0.87, 0.75),
    "5000K": (1.00, 0.94, 0.89),
    "8000K": (0.87, 0.92, 1.00),
    "10000K": (0.80, 0.87, 1.00),
    "green": (0.86, 1.00, 0.86),
    "magenta": (1.00, 0.85, 1.00),
}


def load(name: str) -> np.ndarray:
    """The image as 8-bit blue-green-red."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # The motorcycle is the left frame of the stereo pair, motorcycle_right
        # the other one (held out: only among the crops).
        if name in ("motorcycle", "motorcycle_right"):
            image = data.stereo_motorcycle()[0 if name == "motorcycle" else 1]
        else:
            image = getattr(data, name)()
    if image.ndim == 2:
        image = np.dstack([image] * 3)
    return np.ascontiguousarray(image[:, :, 2::-1])


# Crops held out from the design of the defaults: the photographs, the
# stained slide and the stereo pair's other frame, each cut at these places
# (the crop's top and left as shares of the room left around it).
CROP_IMAGES = PHOTOGRAPHS + ["immunohistochemistry", "motorcycle_right"]
CROP_PLACES = [(0, 0), (0, 1), (1, 0), (1, 1), (0.5, 0.5), (0.25, 0.75), (0.75, 0.25)]
CROP_SHARE = 0.6


def cropped(image: np.ndarray, place) -> np.ndarray:
    """A CROP_SHARE of the frame's width and height, at place (top, left)."""
    h, w = image.shape[:2]
    ch, cw = int(h * CROP_SHARE), int(w * CROP_SHARE)
    y, x = int(place[0] * (h - ch)), int(place[1] * (w - cw))
    return np.ascontiguousarray(image[y : y + ch, x : x + cw])


def scaled(image: np.ndarray, size) -> np.ndarray:
    """Cropped to the size's aspect about the centre, then scaled to it."""
    width, height = size
    h, w = image.shape[:2]
    aspect = width / height
    if w / h > aspect:
        cw = int(round(h * aspect))
        image = image[:, (w - cw) // 2 : (w - cw) // 2 + cw]
    else:
        ch = int(round(w / aspect))
        image = image[(h - ch) // 2 : (h - ch) // 2 + ch]
    return cv2.resize(image, (width, height), interpolation=cv2.INTER_CUBIC)


def cast(image: np.ndarray, gains) -> np.ndarray:
    """The cast put on the frame at 1.1 times its exposure, so that its
    highlights clip as a camera's do (a cast frame keeps no perfect white)."""
    red, green, blue = gains
    exposure = 1.0 if tuple(gains) == (1, 1, 1) else 1.1
    factors = np.array([blue, green, red], np.float32) * exposure
    return np.clip(image.astype(np.float32) * factors + 0.5, 0, 255).astype(np.uint8)


def field(shape, kind: str) -> np.ndarray:
    """An illumination field, 1 at its brightest: radial vignetting, an
    off-centre spot, a tilt across the frame."""
    h, w = shape[:2]
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    x = x / (w - 1) - 0.5
    y = y / (h - 1) - 0.5
    if kind == "radial":
        f = 1 - 0.55 * (x * x + y * y) / 0.5
    elif kind == "off-centre":
        f = np.exp(-((x - 0.2) ** 2 + (y + 0.15) ** 2) / 0.18)
    else:  # tilted
        f = 1 - 0.5 * (x * 0.8 + y * 0.6 + 0.7) / 1.4
    f = f / f.max()
    return f.astype(np.float32)


FIELDS = ["radial", "off-centre", "tilted"]


def lit(image: np.ndarray, f: np.ndarray, offset: float = 0) -> np.ndarray:
    out = image.astype(np.float32) * f[:, :, None] + offset
    return np.clip(out + 0.5, 0, 255).astype(np.uint8)


def impulses(image: np.ndarray, fraction: float, seed: int) -> np.ndarray:
    """Salt and pepper on that fraction of the samples."""
    rng = np.random.default_rng(seed)
    out = image.copy()
    hit = rng.random(image.shape) < fraction
    salt = rng.random(image.shape) < 0.5
    out[hit & salt] = 255
    out[hit & ~salt] = 0
    return out
