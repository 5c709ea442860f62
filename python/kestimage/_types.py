"""The small value types that the corrections return, and the types of
their options."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Literal, Optional, Union, cast

import numpy as np
import numpy.typing as npt

from . import _core

__all__ = [
    "Gains",
    "Means",
    "Balance",
    "OtsuStats",
    "Tables",
    "Fallback",
    "Method",
    "FlatFieldMode",
    "Background",
    "FlipAxis",
    "Estimate",
    "Image",
    "Levels",
]

# The choices of the options, as the library's descriptions list them
# (python/tests/test_options.py holds them against kestimage.operations()).
# check_options also takes the American spellings ("gray-world", "gray").
Fallback = Literal["none", "grey-world", "white-patch"]
FlatFieldMode = Literal["auto", "grey", "colour"]
# How the background correction and the flat field find the light: the
# wavelet or frequency-domain estimate, or a smooth surface through the
# brightest part of each region.
BackgroundMethod = Literal["wavelet", "surface"]
FlatFieldMethod = Literal["frequency", "surface"]
# What the white balance measures.
Estimate = Literal["bright-regions", "shades-of-grey", "white-point"]
# The background correction's target level: a level 0 to 255, or the frame's mean.
Background = Union[int, Literal["mean"]]
# The background correction's wavelet levels: a number, "auto" (from the
# frame's size; None too) or "most" (what the frame allows).
Levels = Union[int, Literal["auto", "most"], None]
# A flip's axis: 0 or "vertical" (upside down), 1 or "horizontal" (left to right).
FlipAxis = Literal[0, 1, "vertical", "horizontal"]
# How a white balance found its gains.
Method = Literal["bright-regions", "shades-of-grey", "white-point", "grey-world", "white-patch"]
# A frame as the corrections take and return it.
Image = npt.NDArray[Any]


@dataclass(frozen=True)
class Gains:
    """White-balance gains of the red, green and blue channels.

    ``red``, ``green`` and ``blue`` are factors (1.0 leaves a channel alone);
    ``raw`` holds the library's own values in 1/64 (64 is unity), red, green,
    blue, which are what :meth:`Balance.apply` applies.
    """

    red: float
    green: float
    blue: float
    raw: tuple[int, int, int]

    @classmethod
    def from_raw(cls, red: int, green: int, blue: int) -> "Gains":
        """Gains from values in 1/64: ``Gains.from_raw(64, 64, 80).blue == 1.25``."""
        return cls(red / 64.0, green / 64.0, blue / 64.0, (int(red), int(green), int(blue)))


@dataclass(frozen=True)
class Means:
    """Mean levels of the red, green and blue channels in the bright regions
    that a white balance measured (in the order of :class:`Gains`); for the
    white point, the white levels it found."""

    red: float
    green: float
    blue: float


@dataclass(frozen=True)
class Balance:
    """The result of :func:`kestimage.white_balance`: gains, the means
    they were measured from, and the method that found them:
    ``"white-point"`` (the default), ``"shades-of-grey"``,
    ``"bright-regions"`` (the library's own), or the fallback
    ``"grey-world"`` or ``"white-patch"`` where no bright region qualified.

    >>> import numpy as np, kestimage
    >>> img = np.zeros((64, 64, 3), np.uint8); img[16:48, 16:48] = (150, 180, 200)
    >>> balance = kestimage.white_balance(img)
    >>> balance.gains.raw, balance.means
    ((64, 71, 85), Means(red=200.0, green=180.0, blue=150.0))
    >>> balanced = balance.apply(img)
    """

    gains: Gains
    means: Means
    method: Method = "bright-regions"

    def apply(self, img: Image, *, inplace: bool = False, rgb: bool = False) -> Image:
        """The image with the gains applied, each level v of a channel becoming
        min(255, floor(v * gain / 64)), as the library's gain tables map it
        (min(65535, ...) for ``uint16``; v * gain / 64, not clipped, for
        ``float32``).

        ``img`` is H x W x 3 ``uint8``, ``uint16`` or ``float32``, blue, green,
        red (``rgb=True`` for red, green, blue). With ``inplace=True`` the array itself is changed (it
        must be writable and C-contiguous) and returned.
        """
        red, green, blue = self.gains.raw
        return _core.apply_balance(img, red, green, blue, inplace=inplace, rgb=rgb)


@dataclass(frozen=True)
class OtsuStats:
    """Statistics of the last Otsu threshold of a :class:`kestimage.Kest`:
    the whole image's mean grey level, and the means of the classes at or
    below and above the threshold."""

    mean: float
    low_mean: float
    high_mean: float


@dataclass(frozen=True)
class Tables:
    """Tone tables, each a read-only ``uint8`` array (None where not asked
    for): ``gamma`` and ``contrast`` (256 entries, output level by input
    level), ``saturation`` (256 x 256: entry [a, b] moves level b of a pixel
    whose grey level is a towards or away from a), and the per-channel gain
    tables ``gain_red``, ``gain_green``, ``gain_blue``.

    >>> import numpy as np, kestimage
    >>> tables = kestimage.tone_tables(gamma=0.5, gains=(64, 64, 128))
    >>> int(tables.gamma[128]), int(tables.gain_blue[100])
    (64, 200)
    >>> out = tables.apply(np.full((2, 2, 3), 100, np.uint8))
    >>> out[0, 0].tolist()   # blue: gain 200, then gamma; green and red: gamma alone
    [156, 39, 39]
    """

    gamma: Optional[npt.NDArray[np.uint8]] = None
    contrast: Optional[npt.NDArray[np.uint8]] = None
    saturation: Optional[npt.NDArray[np.uint8]] = None
    gain_red: Optional[npt.NDArray[np.uint8]] = None
    gain_green: Optional[npt.NDArray[np.uint8]] = None
    gain_blue: Optional[npt.NDArray[np.uint8]] = None
    # The settings the tables were built from (tone_tables'), as the tone
    # operation takes them: what maps 16-bit and float frames, whose levels
    # no 256-entry table holds. None for tables given as arrays.
    _settings: Optional[dict[str, Any]] = field(default=None, repr=False, compare=False)

    def apply(self, img: Image, *, inplace: bool = False, rgb: bool = False) -> npt.NDArray[Any]:
        """The image mapped through the tables, in this order (the tool's too):
        each channel's gain table, the gamma table, the contrast table, then the saturation
        table read with the pixel's grey level (OpenCV's grey conversion of the
        result) as the first level. ``img`` is H x W x 3 (blue, green, red;
        ``rgb=True`` for red, green, blue) or H x W grey; a grey frame takes the
        contrast and gamma tables only.

        ``uint8`` frames are mapped through the tables themselves. ``uint16`` and
        ``float32`` frames (and frames with alpha) take the curves the tables were
        built from, evaluated at each sample (as ``kestimage tone`` does at those
        depths), so every level is kept; tables given as arrays rather than made by
        :func:`kestimage.tone_tables` map 8-bit frames only.
        """
        if np.asarray(img).dtype != np.uint8 or np.ndim(img) == 3 and np.shape(img)[2] == 4:
            if self._settings is None:
                raise ValueError(
                    "img: tables given as arrays map uint8 frames only; build them with "
                    "kestimage.tone_tables to apply them to uint16 or float32 frames"
                )
            from . import _functions

            settings = dict(self._settings)
            if np.ndim(img) == 2:
                settings.pop("gains", None)
                settings.pop("saturation", None)
            if not settings:  # a grey frame's tables would leave it as it is
                _core.check_frame(img, inplace)
                return cast(npt.NDArray[Any], img if inplace else np.array(img))
            return _functions._through_operation("tone", img, settings, inplace=inplace, rgb=rgb)[0]
        return _core.apply_tables(
            img,
            gamma=self.gamma,
            contrast=self.contrast,
            saturation=self.saturation,
            gain_red=self.gain_red,
            gain_green=self.gain_green,
            gain_blue=self.gain_blue,
            inplace=inplace,
            rgb=rgb,
        )
