"""kestimage: corrections for camera and microscope images on numpy arrays.

White balance, background correction, flat-field gain maps, smoothing,
impulse-noise removal, flips and tone tables, from the KestImage library,
on ``uint8`` arrays in OpenCV's blue, green, red order (the keyword
``rgb=True`` for red, green, blue arrays)::

    import cv2, kestimage
    img = cv2.imread("photo.png")
    balanced = kestimage.white_balance(img).apply(img)
    gain = kestimage.flat_field_gain(balanced)

Arguments that cannot be used raise ValueError naming them; a correction
that finds nothing to work on raises :class:`CorrectionError`.
"""

from . import _core
from ._estimate import EstimateWarning, FlatFieldEstimate, estimate_flat_field
from ._functions import (
    CorrectionError,
    FitWarning,
    apply_gain,
    correct_background,
    denoise,
    flat_field_gain,
    flip,
    power_spectrum,
    smooth,
    tone_tables,
    two_point_gain,
    white_balance,
)
from ._kest import Kest
from ._operations import check_options, operations
from ._profile import Profile, load_profile, run_profile
from ._types import (
    Background,
    BackgroundMethod,
    Balance,
    Estimate,
    Fallback,
    FlatFieldMethod,
    FlatFieldMode,
    FlipAxis,
    Gains,
    Image,
    Levels,
    Means,
    Method,
    OtsuStats,
    Tables,
)

# The library's version (the CMake project's), which the package's metadata
# also gives: importlib.metadata.version("kestimage").
__version__: str = _core.__version__

__all__ = [
    "__version__",
    "Background",
    "BackgroundMethod",
    "Estimate",
    "EstimateWarning",
    "Fallback",
    "FlatFieldEstimate",
    "FlatFieldMethod",
    "FlatFieldMode",
    "FlipAxis",
    "Image",
    "Levels",
    "Method",
    "Balance",
    "CorrectionError",
    "FitWarning",
    "Gains",
    "Kest",
    "Means",
    "OtsuStats",
    "Profile",
    "Tables",
    "apply_gain",
    "check_options",
    "correct_background",
    "denoise",
    "estimate_flat_field",
    "flat_field_gain",
    "flip",
    "load_profile",
    "operations",
    "power_spectrum",
    "run_profile",
    "smooth",
    "tone_tables",
    "two_point_gain",
    "white_balance",
]
