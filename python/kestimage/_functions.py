"""The corrections as functions of numpy arrays.

Every function takes the frames the kestimage tool takes from its files, by
one rule: ``uint8``, ``uint16`` or ``float32`` samples; grey (H x W or
H x W x 1), colour (H x W x 3: blue, green, red, as cv2 reads them; pass
``rgb=True`` for arrays from imageio, scikit-image or napari), or either with
alpha (H x W x 2, H x W x 4). A colour correction takes a grey frame as colour
and gives it back grey; alpha is set aside and put back; the result has the
frame's shape and dtype. A frame whose depth a correction does not take at
its own precision goes through it scaled to 8 bits (16-bit ones by their own
range, floats from 0 .. 1), with a UserWarning that says so.
C-contiguous arrays are read where they are; other strides are copied once.
With ``inplace=True`` the array itself is changed and returned; it must then
be writable and C-contiguous, else ValueError (never a silent copy). The GIL is
released while the library works, so threads correct frames at once.

An unusable argument raises ValueError naming it; a correction that finds
nothing to work on raises :class:`CorrectionError`, leaving every array as it
was.
"""

from __future__ import annotations

import threading
import warnings
import weakref
from typing import Any, Optional, Sequence, Union, cast

import numpy as np
import numpy.typing as npt

from . import _core
from ._batch_operations import _correct_frame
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
    Tables,
)

__all__ = [
    "CorrectionError",
    "FitWarning",
    "white_balance",
    "correct_background",
    "flat_field_gain",
    "two_point_gain",
    "apply_gain",
    "smooth",
    "denoise",
    "flip",
    "tone_tables",
    "power_spectrum",
]

CorrectionError = _core.CorrectionError
CorrectionError.__module__ = "kestimage"
CorrectionError.__doc__ = (
    "A correction got good arguments but could not be done: no bright region "
    "to white-balance on, or a frame too small for the background correction. "
    "The message says which, in plain words; the arrays are left as they were."
)


class FitWarning(UserWarning):
    """:func:`correct_background` padded a frame to fit its wavelet levels
    (``fit=True``, the default), where the library's own padding would have
    left its background unflattened; the message gives the sizes. Silence it
    with ``warnings.simplefilter("ignore", kestimage.FitWarning)``."""


FitWarning.__module__ = "kestimage"


def _default(operation: str, option: str) -> Any:
    """An option's default, as the library's description gives it for the hosts."""
    for described in _core.operations():
        if described["name"] == operation:
            for entry in described["options"]:
                if entry["name"] == option:
                    return entry["default"]
    raise KeyError(f"{operation} has no option {option}")  # pragma: no cover - a programming error


def _native(img: object, channels: tuple[int, ...]) -> bool:
    """Whether img is a ``uint8`` array in a shape the library's own call
    takes as it is: such frames go straight to it. Every other frame goes
    through the operation's run, converted as the tool converts its files."""
    if not isinstance(img, np.ndarray) or img.dtype != np.uint8:
        return False
    if img.ndim == 2:
        return 1 in channels
    return img.ndim == 3 and img.shape[2] in channels


def _through_operation(
    operation: str,
    img: Any,
    options: dict[str, Any],
    *,
    inplace: bool = False,
    rgb: bool = False,
    details: Optional[dict[str, Any]] = None,
) -> tuple[npt.NDArray[Any], dict[str, Any]]:
    """The operation's run on a frame of any form the package takes, given
    back in the frame's own form (in ``img`` itself with ``inplace``), and the
    record's fields. The frame is checked first by the package's rule, so an
    unusable one is refused by name before any work."""
    _core.check_frame(img, inplace)
    result, info = _correct_frame(img, operation, dict(options, rgb=rgb), "img", details, stacklevel=4)
    shape = np.shape(img)
    if result.size == int(np.prod(shape)) and result.shape != shape:
        result = result.reshape(shape)  # H x W x 1 given, H x W made
    if inplace:
        np.copyto(img, result)
        return cast(npt.NDArray[Any], img), info
    return result, info


def _warn_of(info: dict[str, Any]) -> None:
    """The run's warnings ("done without flattening the background"), as the
    library's own calls give theirs."""
    for warning in info.get("warnings", ()):
        warnings.warn(warning, RuntimeWarning, stacklevel=3)


def _balance(result: tuple[tuple[int, int, int], tuple[float, float, float], str]) -> Balance:
    (red, green, blue), (mean_red, mean_green, mean_blue), method = result
    return Balance(Gains.from_raw(red, green, blue), Means(mean_red, mean_green, mean_blue), cast(Method, method))


def _balance_options(clip: int, fallback: Fallback, floor: int, estimate: Estimate) -> dict[str, Any]:
    return _core.check_options(
        "balance", {"clip": clip, "fallback": fallback, "floor": floor, "estimate": estimate}
    )


def white_balance(
    img: Image,
    *,
    rgb: bool = False,
    clip: int = _default("balance", "clip"),
    fallback: Fallback = _default("balance", "fallback"),
    floor: int = _default("balance", "floor"),
    estimate: Estimate = _default("balance", "estimate"),
) -> Balance:
    """Automatic white balance: gains measured on a colour image, which is not
    changed (a grey frame is measured as colour: its gains are 1).

    - ``estimate``: what is measured: ``"white-point"`` (the default: each
      channel's brightest level taken as its white; a channel clipped at the
      top, as under a strong cast, takes its white from the others, by how
      far below their whites their brightest samples lie (where two clipped,
      the more crowded one's white kept within 1.7 times the step between
      the other two), or, when it clipped alone, from the colour of the frame's edges where those agree with the
      other two; where a coloured object crowds the top, the lower of that and the ratio to the others just
      below the top),
      ``"bright-regions"`` (as the library's object does: the cores of the
      large bright regions taken as white) or ``"shades-of-grey"`` (every
      pixel without a saturated channel, by the mean of its levels' sixth
      powers). The white point and the shades of grey refuse only black
      frames. docs/quality.md compares them on real pictures.
    - ``clip`` (0 to 255, default 240), for the bright regions: a pixel whose blue, or whose green
      and red both, lie above it is not measured; raise it for bright slides
      under a bluish light, whose every bright pixel has blue above 240.
    - ``fallback``: for the bright regions, what to do when none qualifies:
      ``"none"``
      (the default: raise CorrectionError), ``"grey-world"`` (the mean of
      every pixel is taken as grey) or ``"white-patch"`` (the mean of the
      brightest 1 % is taken as white). ``Balance.method`` says which method
      found the gains.
    - ``floor`` (0 to 255, default 32): bright regions whose brightest
      channel's mean stays below it do not qualify: in a dark frame (noise of
      levels 0 to 30, a lens cap on) they are noise, whose gains would colour
      it. 0 takes any, as the library's object does.

    ``img`` is ``uint8``, ``uint16`` or ``float32`` (full scale 1.0); the
    means are in its own units. ``clip`` and ``floor`` stay levels of the
    8-bit scale, taken to the image as level x F / 255, F its full scale: for
    ``uint16`` that of the bits it uses (4095 for a 12-bit camera's frame,
    65535 for one that uses all 16), 1.0 for ``float32``.

    Raises CorrectionError for a black image, and with the bright regions
    when none qualifies (a dark or a clipped white image) and there is no
    fallback.

    >>> import numpy as np, kestimage
    >>> img = np.zeros((64, 64, 3), np.uint8); img[16:48, 16:48] = (150, 180, 200)
    >>> balance = kestimage.white_balance(img)
    >>> balance.gains.blue, balance.gains.raw
    (1.328125, (64, 71, 85))
    >>> kestimage.white_balance(img[..., ::-1], rgb=True) == balance
    True
    >>> balance.method
    'white-point'
    >>> kestimage.white_balance(img, estimate="shades-of-grey").method
    'shades-of-grey'
    >>> bluish = np.full((64, 64, 3), (250, 230, 210), np.uint8)
    >>> kestimage.white_balance(bluish, estimate="bright-regions", fallback="grey-world").method
    'grey-world'
    """
    options = _balance_options(clip, fallback, floor, estimate)
    if _native(img, (3,)):
        return _balance(_core.white_balance(img, rgb=rgb, **options))
    _, info = _through_operation("balance", img, options, rgb=rgb)
    raw, means = info["gains_64"], info["means"]
    return Balance(
        Gains.from_raw(raw["red"], raw["green"], raw["blue"]),
        Means(red=means["red"], green=means["green"], blue=means["blue"]),
        cast(Method, info["method"]),
    )


def correct_background(
    img: Image,
    *,
    inplace: bool = False,
    rgb: bool = False,
    method: BackgroundMethod = _default("background", "method"),
    fit: bool = _default("background", "fit"),
    levels: Levels = _default("background", "levels"),
    background: Background = _default("background", "background"),
    keep_colour: bool = _default("background", "keep_colour"),
    no_blur: bool = _default("background", "no_blur"),
    clip: int = _default("background", "clip"),
    fallback: Fallback = _default("background", "fallback"),
    floor: int = _default("background", "floor"),
    estimate: Estimate = _default("background", "estimate"),
) -> Image:
    """Background correction of a colour image.

    - ``method`` (default ``"surface"``; ``"wavelet"`` as the library's
      object): ``"surface"`` fits the light as a smooth surface through the
      brightest part of each region of the frame, so that objects do not pull
      it (or, where that surface is twice as spread, reads it from the
      frame's slow gradients between its edges), and divides it out of every channel alike: hue, saturation and
      black are kept, the fine detail untouched (see docs/quality.md); the
      background takes ``background``'s level, by default the 90th percentile
      of the fitted light (lowered where that would drive more than 0.5 % of
      the samples to white). The other options are the wavelet method's:
      white balance, the slowly varying brightness flattened by a wavelet
      transform, weak colour removed, a light blur.
    - ``fit`` (default True): frames whose padded sizes do not split into the
      wavelet levels (2592 x 1944, 4000 x 3000, 741 x 500, ...) are padded to
      the next multiples of 2^levels instead, so that they are flattened too;
      a :class:`FitWarning` says so. With ``fit=False`` they keep their
      background, as the library's object does, with a RuntimeWarning.
      Frames that the object flattens are corrected alike either way.
    - ``levels`` (default ``"most"``: what the frame allows, which keeps far
      more detail and colour than ``"auto"``, see docs/quality.md; ``"auto"``:
      from the larger side, about one per doubling above 256, as the
      library's object does): the background is flattened at scales above
      2^levels pixels; more levels keep more of the picture's own shading,
      fewer flatten finer scales. 1 up to what the frame allows.
    - ``background`` (default ``"mean"``, the frame's mean brightness): the
      level 0 to 255 that the flattened background takes, e.g. 235 for a
      white bright-field background.
    - ``keep_colour`` (default True; False as the library's object): keep
      weak colour instead of turning it grey.
    - ``no_blur``: skip the final 3 x 3 blur of the brightness.
    - ``clip``, ``fallback``, ``floor``, ``estimate``: the white balance's, as in
      :func:`white_balance`.

    The wavelet method needs the frame's larger side to be more than 256
    pixels. Raises CorrectionError when it is not, or when no bright region is
    found to balance on (the surface method: when the frame is dark
    throughout); the image is then unchanged, also with ``inplace=True``.

    >>> import numpy as np, kestimage
    >>> y, x = np.mgrid[0:300, 0:400]
    >>> img = np.dstack([(100 + x // 8)] * 3).astype(np.uint8)   # a ramp
    >>> out = kestimage.correct_background(img)
    >>> out.shape, out.dtype
    ((300, 400, 3), dtype('uint8'))
    >>> white = kestimage.correct_background(img, background=235, keep_colour=True)
    """
    if _core.check_options("background", {"method": method})["method"] == "surface":
        checked = _core.check_options("background", {"background": background})
        options = {"method": "surface", "background": checked["background"]}
        out, info = _through_operation("background", img, options, inplace=inplace, rgb=rgb)
        _warn_of(info)
        return out
    options = _core.check_options(
        "background",
        {
            "method": method,
            "fit": fit,
            "levels": "auto" if levels is None else levels,
            "background": background,
            "keep_colour": keep_colour,
            "no_blur": no_blur,
            "clip": clip,
            "fallback": fallback,
            "floor": floor,
            "estimate": estimate,
        },
    )
    if not _native(img, (3,)) and isinstance(img, np.ndarray):
        out, info = _through_operation("background", img, options, inplace=inplace, rgb=rgb)
        if info.get("fitted"):
            width, height = info["padded"]
            _fit_warning(np.shape(out), width, height, info["options"]["levels"])
        _warn_of(info)
        return out
    shape = np.shape(img)
    most = _core.max_background_levels(shape[1], shape[0]) if len(shape) >= 2 else 29
    if options["levels"] == "most":
        options["levels"] = most
    elif levels is not None and options["levels"] != "auto":
        if options["levels"] > most:
            size = f" for a {shape[1]} x {shape[0]} frame" if len(shape) >= 2 else ""
            raise ValueError(f"levels must be a whole number from 1 to {most}{size}, not {levels!r}")
    out, (used, width, height, fitted, _) = _core.correct_background(
        img,
        inplace=inplace,
        rgb=rgb,
        fit=options["fit"],
        levels=0 if options["levels"] == "auto" else options["levels"],
        background=-1 if options["background"] == "mean" else options["background"],
        keep_colour=options["keep_colour"],
        no_blur=options["no_blur"],
        clip=options["clip"],
        fallback=options["fallback"],
        floor=options["floor"],
        estimate=options["estimate"],
    )
    if fitted:
        _fit_warning(np.shape(out), width, height, used)
    return out


def _fit_warning(shape: tuple[int, ...], width: int, height: int, levels: int) -> None:
    warnings.warn(
        f"a {shape[1]} x {shape[0]} frame was padded to {width} x {height} to flatten its background "
        f"with {levels} wavelet levels (fit=True); the library's own padding does not split",
        FitWarning,
        stacklevel=3,
    )


def flat_field_gain(
    img: Image,
    *,
    rgb: bool = False,
    out: Optional[npt.NDArray[np.float32]] = None,
    method: FlatFieldMethod = _default("flatfield", "method"),
    max_gain: Optional[float] = _default("flatfield", "max_gain"),
    mode: FlatFieldMode = _default("flatfield", "mode"),
    shading_only: bool = _default("flatfield", "shading_only"),
    grey_own_level: bool = _default("flatfield", "grey_own_level"),
    clip: int = _default("flatfield", "clip"),
    fallback: Fallback = _default("flatfield", "fallback"),
    floor: int = _default("flatfield", "floor"),
    estimate: Estimate = _default("flatfield", "estimate"),
) -> npt.NDArray[np.float32]:
    """Flat-field gain map of a colour image, estimated from the image itself:
    an H x W x 3 ``float32`` array, each sample's target level over the
    illumination there, in the image's colour order (H x W for a grey frame,
    measured as colour; alpha takes no gain). Multiplying the image by it
    evens out uneven lighting.

    - ``method`` (default ``"surface"``; ``"frequency"`` as the library's
      object): ``"surface"`` fits the light as a smooth surface through the
      brightest part of each region, objects ignored, or, where that surface
      is twice as spread, reads it from the frame's slow gradients between its edges;
      one light for all three channels (no colour changes; ``mode``, ``shading_only``,
      ``grey_own_level`` and the white balance's options are not read);
      ``"frequency"`` measures it in the frequency domain. One frame cannot
      always tell the light from the scene: for a lasting correction, a
      flat-field frame (``kestimage calibrate --estimate``) is the remedy.

    - ``max_gain`` (default 4; None for no limit, as the library's object):
      gains above it are lowered to it; under dark objects the map can
      otherwise reach 100 and more.
    - ``mode``: ``"auto"`` (the default: grey when the balanced image's mean
      saturation is below 4), ``"grey"`` (one illumination, from the blue
      plane, for all three channels: the map changes no colour) or
      ``"colour"`` (one per channel).
    - ``shading_only``: correct only the illumination's shape; each channel
      keeps its own mean level (its target is its own mean light, instead of
      the level of the bright regions), for images white-balanced separately.
    - ``grey_own_level`` (default True; False as the library's object): in
      the grey case, the light is measured on the image's brightness and
      each channel brought to its mean (gains about 1; all of them lowered
      together where they would drive more than 0.5 % of the samples to
      white), instead of the blue plane's light under the balanced green
      level, which gives a colour photograph gains near 2.
    - ``clip``, ``fallback``, ``floor``, ``estimate``: the white balance's, as in
      :func:`white_balance`.

    ``out``, a writable C-contiguous ``float32`` array of the map's shape,
    receives the map instead of a new array (and is returned), so that a
    loop over frames reuses one map.

    Raises CorrectionError when no bright region is found to balance on
    (``out`` is then left as it was).

    >>> import numpy as np, kestimage
    >>> y, x = np.mgrid[0:240, 0:320]
    >>> light = 1.0 - 0.4 * ((x - 160) ** 2 + (y - 120) ** 2) / 160 ** 2
    >>> img = np.dstack([180 * light, 190 * light, 200 * light]).astype(np.uint8)
    >>> gain = kestimage.flat_field_gain(img)
    >>> gain.shape, gain.dtype, bool(gain[0, 0, 1] > gain[120, 160, 1])
    ((240, 320, 3), dtype('float32'), True)
    >>> flat = np.clip(img * gain + 0.5, 0, 255).astype(np.uint8)
    >>> bool(kestimage.flat_field_gain(img, max_gain=1.2).max() <= 1.2)
    True
    """
    surface = _core.check_options("flatfield", {"method": method})["method"] == "surface"
    if surface:
        options = _core.check_options("flatfield", {"method": "surface", "max_gain": max_gain})
    else:
        options = _core.check_options(
            "flatfield",
            {
                "method": method,
                "max_gain": max_gain,
                "mode": mode,
                "shading_only": shading_only,
                "grey_own_level": grey_own_level,
                "clip": clip,
                "fallback": fallback,
                "floor": floor,
                "estimate": estimate,
            },
        )
    if surface or (not _native(img, (3,)) and isinstance(img, np.ndarray)):
        details: dict[str, Any] = {}
        _through_operation("flatfield", img, options, rgb=rgb, details=details)
        gain = np.asarray(details["products"]["gain"], np.float32)
        grey = img.ndim == 2 or img.shape[2] in (1, 2)
        if grey and gain.ndim == 3:
            gain = gain[..., 1]  # the grey frame's, taken as colour: its channels alike
        elif rgb and gain.ndim == 3:
            gain = gain[..., ::-1]
        if out is None:
            return np.ascontiguousarray(gain)
        _core.check_frame(out, True, "out")
        if out.dtype != np.float32 or out.shape != gain.shape:
            raise ValueError(f"out must be a float32 array of the shape {gain.shape}, not {out.dtype} {out.shape}")
        np.copyto(out, gain)
        return out
    return _core.flat_field_gain(
        img,
        rgb=rgb,
        out=out,
        max_gain=0.0 if options["max_gain"] == "none" else options["max_gain"],
        mode=options["mode"],
        shading_only=options["shading_only"],
        grey_own_level=options["grey_own_level"],
        clip=options["clip"],
        fallback=options["fallback"],
        floor=options["floor"],
        estimate=options["estimate"],
    )


def two_point_gain(
    flat: Image, *, rgb: bool = False, out: Optional[npt.NDArray[np.float32]] = None
) -> npt.NDArray[np.float32]:
    """Gain map of a flat reference frame (an evenly lit, empty field): each
    sample's gain is its channel's mean over the frame divided by the sample
    (a sample of 0 divides as 1), at the frame's full depth.

    ``flat`` is ``uint8``, ``uint16`` or ``float32`` (where a sample below
    1 / 65535 divides as 1 / 65535), grey (H x W), colour or colour with
    alpha. The map is ``float32``: H x W for a grey frame, H x W x 3 in the
    frame's colour order otherwise (alpha takes no gain). ``rgb`` is accepted
    for symmetry and changes nothing, each channel being measured on its own.
    ``out`` receives the map as in :func:`flat_field_gain`. :func:`apply_gain`
    corrects frames with it.

    >>> import numpy as np, kestimage
    >>> flat = np.full((1, 2, 3), 50, np.uint8); flat[0, :, 0] = (100, 200)
    >>> kestimage.two_point_gain(flat)[0, :, 0].tolist()
    [1.5, 0.75]
    """
    del rgb
    return _core.two_point_gain(flat, out=out)


def apply_gain(
    img: Image,
    gain: npt.NDArray[np.float32],
    dark: Optional[Image] = None,
    *,
    inplace: bool = False,
    rgb: bool = False,
) -> Image:
    """Corrects a frame with a gain map: every sample becomes
    (sample - dark sample, at least 0) x gain, rounded half to even and
    saturated to the frame's own depth, so ``uint8`` frames stay ``uint8`` and
    ``uint16`` frames stay ``uint16``; ``float32`` frames keep the float
    product, unrounded and unclipped.

    ``img`` is grey (H x W), colour or colour with alpha (alpha is left as it
    is); ``gain`` is a ``float32`` map of its size (``float64`` is taken as
    ``float32``), H x W for grey and
    H x W x 3 for colour, in the frame's colour order (a grey frame also
    takes a colour map, whose green channel it then uses, with a warning);
    ``dark`` is a frame of ``img``'s size and dtype. ``rgb`` is accepted as
    everywhere and changes nothing, the map being in the frame's own order. A
    map that does not fit the frame, or holds gains that are not a number,
    infinite, zero or negative, is refused with ValueError.

    A writable map is checked on every call, band by band as its gains are
    applied (in place, the frame's band is first copied aside, so that a bad
    gain leaves ``img`` as it was). A read-only map (``gain.flags.writeable =
    False``, also for every array it is a view of) is checked on its first
    call only: the package takes its gains as unchanged while it stays
    read-only, which saves the check and the copy.

    >>> import numpy as np, kestimage
    >>> flat = np.array([[1000, 2000], [3000, 2000]], np.uint16)
    >>> gain = kestimage.two_point_gain(flat)
    >>> kestimage.apply_gain(flat, gain).tolist()
    [[2000, 2000], [2000, 2000]]
    >>> kestimage.apply_gain(flat, gain, dark=np.full_like(flat, 500)).tolist()
    [[1000, 1500], [1667, 1500]]
    >>> gain.flags.writeable = False   # checked once, for every frame after
    """
    del rgb
    key = _frozen_key(gain)
    entry = _CHECKED.get(id(gain)) if key is not None else None
    checked = entry is not None and entry[0]() is gain and entry[1] == key
    result = _core.apply_gain(img, gain, dark, inplace=inplace, gains_checked=checked)
    if key is not None and not checked:
        _remember_checked(gain, key)
    return result


# Read-only maps whose gains passed apply_gain's check, by the map's id: a
# weak reference that tells the map from a later object of the same id, and
# the key of its memory (pointer, shape, strides, dtype). A few maps at a time.
_CHECKED_MOST = 16
_CHECKED: dict[int, tuple["weakref.ref[Any]", tuple[Any, ...]]] = {}
_CHECKED_LOCK = threading.Lock()


def _frozen_key(gain: object) -> Optional[tuple[Any, ...]]:
    """The key of a map whose samples nothing writes while it is read-only:
    it and every array it views are read-only, over memory that is not a
    writable buffer; None for any other."""
    if type(gain) is not np.ndarray:
        return None
    base: object = gain
    while isinstance(base, np.ndarray):
        if base.flags.writeable:
            return None
        base = base.base
    if base is not None and not isinstance(base, bytes):
        try:
            if not memoryview(base).readonly:  # type: ignore[arg-type]
                return None
        except TypeError:
            pass  # no buffer (a capsule of the module's): numpy cannot make it writable
    return (gain.__array_interface__["data"][0], gain.shape, gain.strides, gain.dtype.str)


def _remember_checked(gain: npt.NDArray[Any], key: tuple[Any, ...]) -> None:
    with _CHECKED_LOCK:
        _CHECKED.pop(id(gain), None)
        while len(_CHECKED) >= _CHECKED_MOST:
            del _CHECKED[next(iter(_CHECKED))]
        _CHECKED[id(gain)] = (weakref.ref(gain), key)


def smooth(img: Image, *, inplace: bool = False, rgb: bool = False) -> Image:
    """Softens jagged edges: a 3 x 3 Gaussian blur of every channel, borders
    replicated, alpha included. Every frame of the package's rule; ``rgb``
    changes nothing (every channel is blurred alike).

    >>> import numpy as np, kestimage
    >>> img = np.zeros((3, 3), np.uint8); img[1, 1] = 160
    >>> kestimage.smooth(img).tolist()
    [[10, 20, 10], [20, 40, 20], [10, 20, 10]]
    """
    if _native(img, (1, 3, 4)):
        return _core.smooth(img, inplace=inplace)
    return _through_operation("smooth", img, {}, inplace=inplace, rgb=rgb)[0]


def denoise(
    img: Image,
    *,
    threshold: Union[int, str, None] = _default("denoise", "threshold"),
    inplace: bool = False,
    rgb: bool = False,
) -> Image:
    """Removes impulse ("salt and pepper") noise, each channel on its own.
    With a ``threshold`` (0 to 255, default 100), a sample that is the lowest
    or highest of its 3 x 3 window and lies more than that many levels from
    the window's median (more than 16 for a black or white sample) takes the
    median; every other sample keeps its value,
    so a clean frame is left nearly as it is. With ``threshold=None`` (or
    ``"none"``), the library object's switching median filter: a pixel that
    is the minimum or the maximum of windows growing to 9 x 9 and far from
    their other values takes their median (a frame with fewer than 5 rows or
    columns comes back unchanged). Every frame of the package's rule; alpha
    is set aside and put back, as the kestimage tool does. ``rgb`` changes
    nothing (every channel is filtered alike).

    >>> import numpy as np, kestimage
    >>> img = np.full((9, 9), 100, np.uint8)
    >>> img[3, 3:6] = (98, 99, 101); img[4, 3] = 102; img[4, 4] = 255   # an impulse
    >>> int(kestimage.denoise(img)[4, 4]), int(kestimage.denoise(img, threshold=None)[4, 4])
    (100, 100)
    """
    level = _core.check_options("denoise", {"threshold": "none" if threshold is None else threshold})["threshold"]
    if _native(img, (1, 3)):
        return _core.denoise(img, inplace=inplace, threshold=None if level == "none" else level)
    return _through_operation("denoise", img, {"threshold": level}, inplace=inplace, rgb=rgb)[0]


_AXES: dict[object, int] = {0: 0, 1: 1, "vertical": 0, "horizontal": 1}


def flip(img: Image, axis: FlipAxis, *, inplace: bool = False, rgb: bool = False) -> Image:
    """Mirrors a frame, whole pixels moving: ``axis=0`` (or ``"vertical"``)
    turns it upside down, like ``numpy.flip(img, 0)``; ``axis=1`` (or
    ``"horizontal"``) mirrors it left to right. Every frame of the
    package's rule, of any size; ``rgb`` changes nothing (pixels move whole).

    >>> import numpy as np, kestimage
    >>> kestimage.flip(np.arange(6, dtype=np.uint8).reshape(2, 3), 1).tolist()
    [[2, 1, 0], [5, 4, 3]]
    """
    del rgb
    return _core.flip(img, _axis(axis), inplace=inplace)


def _axis(axis: object) -> int:
    """The library's axis of a flip: 0 or 1, or their names."""
    if isinstance(axis, str) or isinstance(axis, (int, np.integer)) and not isinstance(axis, bool):
        key = axis if isinstance(axis, str) else int(axis)
        if key in _AXES:
            return _AXES[key]
    raise ValueError(f"axis must be 0 ('vertical') or 1 ('horizontal'), not {axis!r}")


def tone_tables(
    gamma: Optional[float] = None,
    contrast: Optional[int] = None,
    saturation: Optional[int] = None,
    gains: Optional[Union[Sequence[int], Gains]] = None,
) -> Tables:
    """Tone tables for the settings given (the others stay None):

    - ``gamma``: 0.2 to 1.5 (1 leaves levels alone; the exponent is 1 / gamma),
    - ``contrast``: 0 to 100 (50 leaves levels alone),
    - ``saturation``: 0 to 255 in 1/128 (128 leaves colour alone),
    - ``gains``: red, green, blue in 1/64 (64 is unity), or the
      :class:`Gains` of a white balance.

    A setting of the wrong type or out of its range raises ValueError naming it.

    >>> import kestimage
    >>> tables = kestimage.tone_tables(contrast=25)
    >>> [int(tables.contrast[level]) for level in (0, 128, 255)]
    [64, 128, 192]
    """
    return Tables(
        gamma=None if gamma is None else _core.gamma_table(_number(gamma, "gamma")),
        contrast=None if contrast is None else _core.contrast_table(_setting(contrast, "contrast")),
        saturation=None if saturation is None else _core.saturation_table(_setting(saturation, "saturation")),
        **_gain_tables(gains, None),
        _settings=_tone_settings(gamma, contrast, saturation, gains),
    )


def _tone_settings(
    gamma: Optional[float], contrast: Optional[int], saturation: Optional[int], gains: object
) -> dict[str, Any]:
    """The tone operation's options for the settings of tone_tables (checked
    by then): the class's contrast table, factors for the 1/128 and 1/64 steps."""
    settings: dict[str, Any] = {}
    if gains is not None:
        settings["gains"] = [value / 64 for value in _raw_gains(gains)]
    if gamma is not None:
        settings["gamma"] = float(gamma)
    if contrast is not None:
        settings["contrast_table"] = int(contrast)
    if saturation is not None:
        settings["saturation"] = int(saturation) / 128
    return settings


def _number(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{name} must be a number, not {value!r}")
    return float(value)


def _setting(value: object, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    return int(value)


def _raw_gains(gains: object) -> tuple[int, int, int]:
    if isinstance(gains, Gains):
        raw: tuple[object, ...] = gains.raw
    elif isinstance(gains, (str, bytes)) or not isinstance(gains, (Sequence, np.ndarray)):
        raw = ()
    else:
        raw = tuple(gains)
    if len(raw) != 3:
        raise ValueError(f"gains must be three values (red, green, blue) in 1/64, not {gains!r}")
    red, green, blue = (_setting(value, "gains") for value in raw)
    return red, green, blue


def _gain_tables(gains: object, obj: Optional[Any]) -> dict[str, npt.NDArray[np.uint8]]:
    if gains is None:
        return {}
    red, green, blue = _raw_gains(gains)
    if obj is None:
        tables = (_core.gain_table(red, "red"), _core.gain_table(green, "green"), _core.gain_table(blue, "blue"))
    else:
        tables = obj.gain_tables(red, green, blue)
    return dict(zip(("gain_red", "gain_green", "gain_blue"), tables))


def power_spectrum(img: npt.NDArray[Any], *, rgb: bool = False) -> npt.NDArray[np.float64]:
    """The library's display image of a spectrum: the log-magnitude with the
    zero frequency in the centre, scaled as the library shows it, as an
    H x W ``float64`` array clipped to [0, 1] (0 black, 1 white).

    ``img`` is a grey or colour frame (``uint8``, ``uint16``, ``float32`` or
    ``float64``; colour, blue, green, red unless ``rgb=True``, is converted to
    grey first), whose discrete Fourier transform is shown, or a complex
    H x W array that already is a spectrum.

    >>> import numpy as np, kestimage
    >>> spectrum = np.zeros((4, 4), complex); spectrum[0, 0] = 100
    >>> display = kestimage.power_spectrum(spectrum)
    >>> display[2, 2] == display.max()
    True
    """
    return _core.power_spectrum(img, rgb=rgb)
