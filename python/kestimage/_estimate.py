"""Flat fields estimated from ordinary frames of the same optics: the
library's multi-frame fit, with the gain map and dark frame that
:func:`kestimage.apply_gain` takes."""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any, Literal, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from . import _core


@dataclass(frozen=True)
class FlatFieldEstimate:
    """What :func:`estimate_flat_field` found, in the frames' channel order.

    - ``flat``: the flat field F, ``float32`` of the frames' shape (H x W, or
      H x W x C), mean 1 per channel.
    - ``gain``: 1 / F, the map :func:`kestimage.apply_gain` corrects with (and
      ``kestimage calibrate --estimate`` writes).
    - ``dark``: the dark field D, ``float32`` like ``flat``, in the frames'
      units: the one estimated, or the ``dark`` given; zeros when neither.
    - ``dark_frame``: ``dark`` rounded half to even and saturated to the
      frames' dtype, the dark :func:`kestimage.apply_gain` takes (and the tool
      writes as GAIN.dark.tiff); the same as ``dark`` for ``float32`` frames,
      None when there is no dark field.
    - ``dark_source``: where the dark field came from: ``"estimated"``,
      ``"frames"`` (the ``dark`` given) or ``"none"``.
    - ``brightness``: ``float64``, one row per frame and one column per
      channel: each frame's own brightness b_i, mean 1 over the fitted frames
      (a time-lapse's photobleaching or flicker).
    - ``level``: each channel's mean level over the frames, less the dark
      field's mean: the level the gains keep (the sidecar's ``targets``).
    - ``smoothness``: the smoothness used (chosen from the frames unless given).
    - ``explained``: the share of the frames' variance the field explains, 0 to
      1; near 0 the frames could not tell light from scene and the field is
      unreliable.
    """

    flat: npt.NDArray[np.float32]
    gain: npt.NDArray[np.float32]
    dark: npt.NDArray[np.float32]
    dark_frame: Optional[npt.NDArray[Any]]
    dark_source: Literal["estimated", "frames", "none"]
    brightness: npt.NDArray[np.float64]
    level: tuple[float, ...]
    smoothness: float
    explained: float


# Fewer frames than this make a rough estimate, and the package says so as
# the tool does.
FRAMES_FOR_AN_ESTIMATE = 5


class EstimateWarning(UserWarning):
    """:func:`estimate_flat_field` was given fewer than 5 frames: the field
    it fits is rough. Silence it with
    ``warnings.simplefilter("ignore", kestimage.EstimateWarning)``."""


EstimateWarning.__module__ = "kestimage"


def _dark_frame(dark: npt.NDArray[np.float32], dtype: np.dtype[Any]) -> npt.NDArray[Any]:
    if dtype == np.float32:
        return dark
    top = np.iinfo(dtype).max
    rounded: npt.NDArray[Any] = np.clip(np.rint(dark), 0, top).astype(dtype)
    return rounded


def frame_levels(frames: Union[npt.NDArray[Any], Sequence[npt.NDArray[Any]]]) -> npt.NDArray[np.float64]:
    """Each frame's mean per channel (N x C), as the tool takes it."""
    rows = [_core.frame_mean(np.ascontiguousarray(frame)) for frame in frames]
    return np.array(rows, np.float64).reshape(len(rows), -1)


def level_of(means: npt.NDArray[np.float64], dark: npt.NDArray[np.float32], has_dark: bool) -> tuple[float, ...]:
    """The frames' mean level less the dark's, from their per-frame means in
    order, as the tool sums them."""
    total = np.zeros(means.shape[1], np.float64)
    for row in means:
        total = total + row
    total = total / means.shape[0]
    if has_dark:
        total = total - frame_levels([dark])[0]
    return tuple(float(t) for t in total)


def _estimate(
    frames: Union[npt.NDArray[Any], Sequence[npt.NDArray[Any]]],
    *,
    estimate_dark: bool,
    dark: Optional[npt.ArrayLike],
    smoothness: Optional[float],
    grid: int,
    shared_shape: bool,
    means: Optional[npt.NDArray[np.float64]] = None,
) -> FlatFieldEstimate:
    """The estimate of `frames`; `means`, the per-frame means of all the
    frames (a batch's, when `frames` are a sample of them), else those of
    `frames`."""
    if isinstance(frames, np.ndarray):
        if frames.ndim not in (3, 4):
            raise ValueError(f"frames: a stack N x H x W (x C) or a list of frames, not {frames.ndim} dimensions")
        dtype = frames.dtype
    else:
        frames = [np.asarray(frame) for frame in frames]
        if not frames:
            raise ValueError("frames must hold at least one frame")
        dtype = frames[0].dtype
    if estimate_dark and dark is not None:
        raise ValueError("give either dark (a dark field) or estimate_dark=True, not both")
    if smoothness is not None and not smoothness >= 0:
        raise ValueError(f"smoothness must be 0 or more (or None: chosen from the frames), not {smoothness}")
    count = len(frames)
    if count < FRAMES_FOR_AN_ESTIMATE:
        warnings.warn(
            f"an estimate from {count} frame{'s' if count > 1 else ''} is rough: give "
            f"{FRAMES_FOR_AN_ESTIMATE} or more frames of different scenes through the same optics "
            "(more are better)",
            EstimateWarning,
            stacklevel=3,
        )
    given_dark = None if dark is None else np.asarray(dark, np.float32)
    raw = _core.estimate_flat_field(
        frames,
        estimate_dark=estimate_dark,
        dark=given_dark,
        smoothness=0.0 if smoothness is None else float(smoothness),
        grid=grid,
        shared_shape=shared_shape,
    )
    flat: npt.NDArray[np.float32] = raw["flat"]
    dark_field: npt.NDArray[np.float32] = raw["dark"]
    channels = 1 if flat.ndim == 2 else flat.shape[2]
    has_dark = estimate_dark or dark is not None
    dark_frame = _dark_frame(dark_field, dtype) if has_dark else None
    if means is None:
        means = frame_levels(frames)
    return FlatFieldEstimate(
        flat=flat,
        gain=_core.gains_of_flat(flat),
        dark=dark_field,
        dark_frame=dark_frame,
        dark_source="estimated" if estimate_dark else "none" if dark is None else "frames",
        brightness=np.asarray(raw["brightness"], np.float64).reshape(-1, channels),
        level=level_of(means, dark_field if dark_frame is None else dark_frame, has_dark),
        smoothness=float(raw["smoothness"]),
        explained=float(raw["explained"]),
    )


def estimate_flat_field(
    frames: Union[npt.NDArray[Any], Sequence[npt.NDArray[Any]]],
    *,
    estimate_dark: bool = False,
    dark: Optional[npt.ArrayLike] = None,
    smoothness: Optional[float] = None,
    rgb: bool = False,
    grid: int = 128,
    shared_shape: bool = False,
) -> FlatFieldEstimate:
    """The flat field of ordinary frames through the same optics (a
    time-lapse, a slide scan's tiles, a day's experiments), without a flat
    frame: each frame is modelled as its own brightness x the flat field x its
    scene + a dark field, the fields smooth, and fitted to all the frames at
    once, robust to the objects in them. The map that ``kestimage calibrate
    --estimate`` makes from the same frames, bit for bit.

    ``frames``: a stack N x H x W (grey) or N x H x W x C (C = 3), or a list
    of such frames, all of one shape and dtype (``uint8``, ``uint16`` or
    ``float32``), at least 16 x 16. Five frames or more of different scenes
    make a good estimate, more make a better one; from fewer the field is
    rough. ``rgb`` is accepted as everywhere and changes nothing: each channel
    is fitted in the frames' own order.

    - ``estimate_dark``: estimate a dark field (an offset of the sensor) along.
    - ``dark``: a dark field measured from dark frames (their mean), of a
      frame's shape, in the frames' units; not with ``estimate_dark``.
    - ``smoothness``: how smooth the field is (more: smoother); None (the
      default) or 0 chooses it from the frames, as the tool's ``--smoothness``.
    - ``grid``: the working grid's longer side (8 or more);
      ``shared_shape``: colour channels' fields tied by one shape.

    Returns a :class:`FlatFieldEstimate`. Correct a frame with
    ``kestimage.apply_gain(frame, est.gain, est.dark_frame)``. Raises
    ValueError for frames or options it cannot use; warns
    (:class:`EstimateWarning`) when given fewer than 5 frames.

    >>> import numpy as np, kestimage
    >>> rng = np.random.default_rng(0)
    >>> y, x = np.mgrid[0:64, 0:80]
    >>> light = 1.0 - 0.3 * ((x - 40) ** 2 + (y - 32) ** 2) / 40**2
    >>> frames = (rng.uniform(100, 200, (6, 64, 80)) * light).astype(np.uint8)
    >>> est = kestimage.estimate_flat_field(frames)
    >>> est.flat.shape, est.gain.dtype, est.brightness.shape
    ((64, 80), dtype('float32'), (6, 1))
    >>> corrected = kestimage.apply_gain(frames[0], est.gain)
    """
    del rgb
    return _estimate(
        frames, estimate_dark=estimate_dark, dark=dark, smoothness=smoothness, grid=grid, shared_shape=shared_shape
    )
