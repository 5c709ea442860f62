"""The library's object, for those who want its state between calls."""

from __future__ import annotations

from typing import Any, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from . import _core
from ._functions import _axis, _balance, _gain_tables, _number, _setting, _tone_settings, apply_gain, denoise, power_spectrum
from ._types import Balance, FlipAxis, Gains, Image, Means, OtsuStats, Tables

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
    Means(red=200.0, green=180.0, blue=150.0)
    """

    def __init__(self) -> None:
        self._object = _core.Kest()

    @property
    def means(self) -> Means:
        """Colour means (red, green, blue) that the object keeps."""
        return Means(*self._object.means)

    @property
    def otsu_stats(self) -> OtsuStats:
        """Statistics of the object's last Otsu threshold."""
        return OtsuStats(*self._object.otsu_stats)

    def white_balance(self, img: Image, *, rgb: bool = False) -> Balance:
        """:func:`kestimage.white_balance` through the object; keeps the
        means and the Otsu statistics."""
        return _balance(self._object.white_balance(img, rgb=rgb))

    def correct_background(self, img: Image, *, inplace: bool = False, rgb: bool = False) -> npt.NDArray[np.uint8]:
        """:func:`kestimage.correct_background` through the object."""
        return self._object.correct_background(img, inplace=inplace, rgb=rgb)

    def flat_field_gain(
        self, img: Image, *, rgb: bool = False, out: Optional[npt.NDArray[np.float32]] = None
    ) -> npt.NDArray[np.float32]:
        """:func:`kestimage.flat_field_gain` through the object; the means
        become the map's targets."""
        return self._object.flat_field_gain(img, rgb=rgb, out=out)

    def two_point_gain(
        self, flat: Image, *, rgb: bool = False, out: Optional[npt.NDArray[np.float32]] = None
    ) -> npt.NDArray[np.float32]:
        """:func:`kestimage.two_point_gain` through the object (8-bit colour
        frames; the others have no method of the object and take the
        module's)."""
        del rgb
        return self._object.two_point_gain(flat, out=out)

    def apply_gain(
        self,
        img: Image,
        gain: npt.NDArray[np.float32],
        dark: Optional[Image] = None,
        *,
        inplace: bool = False,
        rgb: bool = False,
    ) -> Image:
        """:func:`kestimage.apply_gain` (the correction keeps no state)."""
        return apply_gain(img, gain, dark, inplace=inplace, rgb=rgb)

    def smooth(self, img: Image, *, inplace: bool = False, rgb: bool = False) -> npt.NDArray[np.uint8]:
        """:func:`kestimage.smooth` through the object."""
        del rgb
        return self._object.smooth(img, inplace=inplace)

    def denoise(self, img: Image, *, inplace: bool = False, rgb: bool = False) -> npt.NDArray[np.uint8]:
        """:func:`kestimage.denoise` with the object's filter, the switching
        median (``threshold=None``; the filter keeps no state)."""
        return denoise(img, threshold=None, inplace=inplace, rgb=rgb)

    def flip(self, img: Image, axis: FlipAxis, *, inplace: bool = False, rgb: bool = False) -> Image:
        """:func:`kestimage.flip` through the object."""
        del rgb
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
            gamma=None if gamma is None else obj.gamma_table(_number(gamma, "gamma")),
            contrast=None if contrast is None else obj.contrast_table(_setting(contrast, "contrast")),
            saturation=None if saturation is None else obj.saturation_table(_setting(saturation, "saturation")),
            **_gain_tables(gains, obj),
            _settings=_tone_settings(gamma, contrast, saturation, gains),
        )

    def power_spectrum(self, img: npt.NDArray[Any], *, rgb: bool = False) -> npt.NDArray[np.float64]:
        """:func:`kestimage.power_spectrum` (the display keeps no state)."""
        return power_spectrum(img, rgb=rgb)
