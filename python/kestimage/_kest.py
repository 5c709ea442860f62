"""The library's object, for those who want its state between calls."""

from __future__ import annotations

from typing import Optional, Sequence, Union

import numpy as np

from . import _core
from ._functions import _axis, _balance, _gain_tables, _setting, apply_gain, denoise, power_spectrum
from ._types import Balance, Gains, Means, OtsuStats, Tables

__all__ = ["Kest"]


class Kest:
    """One library object: the corrections of the module's functions, run by
    the object's own methods, plus what the object keeps between calls.

    ``means`` are the colour means of its last white balance (rewritten by
    the flat-field estimate, whose targets they then are), ``otsu_stats`` the
    statistics of its last Otsu threshold. A new object has zeros; the
    module's functions give a new object's results. One thread at a time uses
    an object: calls from other threads wait for it (with the GIL released).
    Use an object per thread to correct at once.

    >>> import numpy as np, kestimage
    >>> kest = kestimage.Kest()
    >>> img = np.zeros((64, 64, 3), np.uint8); img[16:48, 16:48] = (150, 180, 200)
    >>> kest.white_balance(img).gains.raw
    (64, 71, 85)
    >>> kest.means
    Means(blue=150.0, green=180.0, red=200.0)
    """

    def __init__(self) -> None:
        self._object = _core.Kest()

    @property
    def means(self) -> Means:
        """Colour means (blue, green, red) that the object keeps."""
        return Means(*self._object.means)

    @property
    def otsu_stats(self) -> OtsuStats:
        """Statistics of the object's last Otsu threshold."""
        return OtsuStats(*self._object.otsu_stats)

    def white_balance(self, img: np.ndarray, rgb: bool = False) -> Balance:
        """:func:`kestimage.white_balance` through the object; keeps the
        means and the Otsu statistics."""
        return _balance(self._object.white_balance(img, rgb))

    def correct_background(self, img: np.ndarray, *, inplace: bool = False, rgb: bool = False) -> np.ndarray:
        """:func:`kestimage.correct_background` through the object."""
        return self._object.correct_background(img, inplace=inplace, rgb=rgb)

    def flat_field_gain(self, img: np.ndarray, rgb: bool = False, *, out: Optional[np.ndarray] = None) -> np.ndarray:
        """:func:`kestimage.flat_field_gain` through the object; the means
        become the map's targets."""
        return self._object.flat_field_gain(img, rgb, out=out)

    def two_point_gain(self, flat: np.ndarray, rgb: bool = False, *, out: Optional[np.ndarray] = None) -> np.ndarray:
        """:func:`kestimage.two_point_gain` through the object (8-bit colour
        frames; the others have no method of the object and take the
        module's)."""
        del rgb
        return self._object.two_point_gain(flat, out=out)

    def apply_gain(
        self, img: np.ndarray, gain: np.ndarray, dark: Optional[np.ndarray] = None, *, inplace: bool = False
    ) -> np.ndarray:
        """:func:`kestimage.apply_gain` (the correction keeps no state)."""
        return apply_gain(img, gain, dark, inplace=inplace)

    def smooth(self, img: np.ndarray, *, inplace: bool = False) -> np.ndarray:
        """:func:`kestimage.smooth` through the object."""
        return self._object.smooth(img, inplace=inplace)

    def denoise(self, img: np.ndarray, *, inplace: bool = False) -> np.ndarray:
        """:func:`kestimage.denoise` with the object's filter, the switching
        median (``threshold=None``; the filter keeps no state)."""
        return denoise(img, threshold=None, inplace=inplace)

    def flip(self, img: np.ndarray, axis: Union[int, str], *, inplace: bool = False) -> np.ndarray:
        """:func:`kestimage.flip` through the object."""
        return self._object.flip(img, _axis(axis), inplace=inplace)

    def tone_tables(
        self,
        gamma: Optional[float] = None,
        contrast: Optional[int] = None,
        saturation: Optional[int] = None,
        gains: Optional[Union[Sequence[int], Gains]] = None,
    ) -> Tables:
        """:func:`kestimage.tone_tables`, built in the object's own tables."""
        obj = self._object
        return Tables(
            gamma=None if gamma is None else obj.gamma_table(float(gamma)),
            contrast=None if contrast is None else obj.contrast_table(_setting(contrast, "contrast")),
            saturation=None if saturation is None else obj.saturation_table(_setting(saturation, "saturation")),
            **_gain_tables(gains, obj),
        )

    def power_spectrum(self, img: np.ndarray, rgb: bool = False) -> np.ndarray:
        """:func:`kestimage.power_spectrum` (the display keeps no state)."""
        return power_spectrum(img, rgb)
