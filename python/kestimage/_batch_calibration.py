"""The calibration of a batch: master frames reduced on Dask and the
two-point gain map made from them, as ``kestimage calibrate`` makes it, or
the flat field estimated from ordinary frames: fitted to a sample of the
batch, then streamed over all of its frames."""

from __future__ import annotations

from typing import Any, Dict, List, Literal, Optional, Sequence, Union, overload

import numpy as np
import numpy.typing as npt

import kestimage

try:
    import cv2
    import dask
    import dask.array as da
except ImportError as missing:  # pragma: no cover - depends on the machine
    raise ImportError(
        f"kestimage.batch needs Dask and OpenCV's Python module ({missing.name} is missing); "
        "on Debian: apt install python3-dask python3-distributed python3-opencv"
    ) from missing

from ._batch_files import _describe, _Path
from ._batch_schedule import _frame_stack
from ._estimate import FlatFieldEstimate, _estimate, frame_levels, level_of

# The most frames an estimate is fitted to; a larger batch is sampled evenly
# and the frames left out only measured (their brightness), so that a batch
# of any length fits in memory.
SAMPLE_FRAMES = 64


def _rounded_mean(total: npt.NDArray[Any], count: int, dtype: np.dtype[Any]) -> npt.NDArray[Any]:
    # As the tool's master frames: the exact sum divided by the count in
    # double, rounded half to even.
    mean: npt.NDArray[Any] = np.rint(total.astype(np.float64) / count).astype(dtype)
    return mean


def _colour_frames(stack: "da.Array", name: str, dtypes: Sequence[Any], kinds: str) -> "da.Array":
    """The frames' colour channels, checked: some frames, of the dtypes
    (described as `kinds`), grey or colour, alpha left out."""
    if stack.shape[0] == 0:
        raise ValueError(f"{name}: no frames")
    if stack.dtype not in dtypes:
        raise ValueError(f"{name}: {kinds} frames, not {stack.dtype}")
    channels = 1 if stack.ndim == 3 else stack.shape[3]
    if channels not in (1, 2, 3, 4):
        raise ValueError(f"{name}: {channels} channels: grey or colour, with or without alpha")
    # Alpha plays no part in a gain map.
    if channels == 2:
        return stack[..., 0]
    if channels == 4:
        return stack[..., :3]
    return stack


def _master(frames: Any, name: str) -> "da.Array":
    stack = _colour_frames(_frame_stack(frames), name, (np.uint8, np.uint16), "8- or 16-bit unsigned")
    # 64-bit sums are exact for any count of 16-bit frames, in any order of
    # the reduction's tree.
    total = stack.sum(axis=0, dtype=np.uint64)
    return total.map_blocks(_rounded_mean, stack.shape[0], stack.dtype, dtype=stack.dtype)


def _gain_map(flat: npt.NDArray[Any], dark: Optional[npt.NDArray[Any]]) -> npt.NDArray[Any]:
    if dark is not None:
        flat = cv2.subtract(flat, dark)  # unsigned: clamped at 0
    gain = kestimage.two_point_gain(flat)
    unusable = ~(np.isfinite(gain) & (gain > 0))
    if unusable.any():
        # As the tool: a map that would destroy samples is no map.
        where = np.argwhere(unusable)[0]
        channel = f", channel {where[2]}" if gain.ndim == 3 else ""
        raise kestimage.CorrectionError(
            f"the gain map has a gain of {gain[tuple(where)]} at x {where[1]}, y {where[0]}{channel} "
            "(a channel without light?)"
        )
    return gain


def evenly_sampled(count: int, most: int) -> List[int]:
    """The frames a fit takes from a batch of `count`: all of them up to
    `most`, else `most` spread evenly from the first to the last,
    frame (i x (count - 1)) // (most - 1) for i = 0 .. most - 1."""
    if count <= most:
        return list(range(count))
    if most == 1:
        return [0]
    return [(i * (count - 1)) // (most - 1) for i in range(most)]


def _measured(
    block: npt.NDArray[Any], flat: npt.NDArray[np.float32], dark: npt.NDArray[np.float32]
) -> npt.NDArray[np.float64]:
    """Each frame's brightness under the fit and its mean level, side by side
    (frames x 2C)."""
    rows = [kestimage._core.frame_brightness(np.ascontiguousarray(frame), flat, dark) for frame in block]
    means = frame_levels(block)
    return np.hstack([np.array(rows, np.float64).reshape(len(block), -1), means])


def _estimated(
    frames: Any,
    darks: Any,
    *,
    estimate_dark: bool,
    smoothness: Optional[float],
    sample: int,
    grid: int,
    shared_shape: bool,
    scheduler: Any,
) -> FlatFieldEstimate:
    if sample < 1:
        raise ValueError(f"sample must be 1 or more, not {sample}")
    stack = _colour_frames(
        _frame_stack(frames), "frames", (np.uint8, np.uint16, np.float32), "8- or 16-bit unsigned or float32"
    )
    dark = None
    if darks is not None:
        master = _master(darks, "darks")
        if master.shape != stack.shape[1:] or master.dtype != stack.dtype:
            raise ValueError(
                f"darks: {_describe(master.shape, master.dtype)}, "
                f"but the frames are {_describe(stack.shape[1:], stack.dtype)}"
            )
        dark = master
    count = stack.shape[0]
    chosen = evenly_sampled(count, sample)
    picked, dark_frame = dask.compute(stack[chosen], dark, scheduler=scheduler)
    options: Dict[str, Any] = dict(
        estimate_dark=estimate_dark,
        dark=None if dark_frame is None else dark_frame.astype(np.float32),
        smoothness=smoothness,
        grid=grid,
        shared_shape=shared_shape,
    )
    if len(chosen) == count:
        return _estimate(np.ascontiguousarray(picked), **options)
    fitted = _estimate(np.ascontiguousarray(picked), **options)
    del picked
    # The refinement: every frame streamed once, a chunk at a time, for its
    # brightness under the fit and its mean level.
    whole = stack.rechunk({axis: -1 for axis in range(1, stack.ndim)})
    flat = dask.delayed(fitted.flat, pure=True)
    field = dask.delayed(fitted.dark, pure=True)
    parts = [dask.delayed(_measured, pure=True)(block, flat, field) for block in whole.to_delayed().ravel()]
    measured = np.vstack(dask.compute(*parts, scheduler=scheduler))
    channels = fitted.brightness.shape[1]
    brightness = measured[:, :channels].copy()
    # The fitted frames keep the fit's own brightness.
    brightness[chosen] = fitted.brightness
    has_dark = fitted.dark_frame is not None
    level = level_of(measured[:, channels:], fitted.dark if fitted.dark_frame is None else fitted.dark_frame, has_dark)
    return FlatFieldEstimate(
        flat=fitted.flat,
        gain=fitted.gain,
        dark=fitted.dark,
        dark_frame=fitted.dark_frame,
        dark_source=fitted.dark_source,
        brightness=brightness,
        level=level,
        smoothness=fitted.smoothness,
        explained=fitted.explained,
    )


@overload
def calibrate(flats: Any, darks: Any = ..., *, estimate: Literal[False] = ...) -> "da.Array": ...


@overload
def calibrate(
    flats: Any,
    darks: Any = ...,
    *,
    estimate: Literal[True],
    estimate_dark: bool = ...,
    smoothness: Optional[float] = ...,
    sample: int = ...,
    grid: int = ...,
    shared_shape: bool = ...,
    scheduler: Any = ...,
) -> FlatFieldEstimate: ...


def calibrate(
    flats: Any,
    darks: Any = None,
    *,
    estimate: bool = False,
    estimate_dark: bool = False,
    smoothness: Optional[float] = None,
    sample: int = SAMPLE_FRAMES,
    grid: int = 128,
    shared_shape: bool = False,
    scheduler: Any = None,
) -> Union["da.Array", FlatFieldEstimate]:
    """The two-point gain map of flat frames, as a lazy Dask array; with
    ``estimate=True``, the flat field estimated from ordinary frames.

    The master flat (and the master dark, from ``darks``) is the sample-wise
    mean of the frames at their full depth, 8 or 16 bits, reduced on Dask: the
    exact sum divided by the count, rounded half to even. The master dark is
    subtracted from the master flat (clamped at 0), and the gain map of the
    result is the package's ``two_point_gain``: each sample's gain is its
    channel's mean divided by the sample. The same rules and library calls as
    the tool's ``calibrate``, so the two give the same map, bit for bit.

    ``flats`` and ``darks``: as the frames of :func:`correct` (a Dask or numpy
    array N x H x W (x C), or image file paths), the darks of the flats' size
    and type; an alpha channel plays no part. Computing the map raises
    ``CorrectionError`` when a gain would be 0 (a channel without light).

    >>> import numpy as np
    >>> from kestimage import batch
    >>> flats = np.full((3, 2, 2, 3), 100, np.uint8); flats[:, 0, 0] = 50
    >>> gain = batch.calibrate(flats).compute()      # the blue mean is 87.5
    >>> gain[..., 0].tolist()
    [[1.75, 0.875], [0.875, 0.875]]
    >>> corrected = batch.correct(flats, "apply_gain", gain=gain).compute()
    >>> corrected[0, ..., 0].tolist()
    [[88, 88], [88, 88]]

    With ``estimate=True``, ``flats`` are ordinary frames of the same optics
    (8 or 16 bits, or ``float32``, as arrays or files) and the result, computed
    at once on ``scheduler`` (Dask's default when None), is the
    :class:`kestimage.FlatFieldEstimate` of :func:`kestimage.estimate_flat_field`.
    The fit takes at most ``sample`` frames (64 by default,
    :data:`SAMPLE_FRAMES`): all of a batch that has no more, else that many
    spread evenly over it (:func:`evenly_sampled`), so that it is the
    package's estimate of the same frames, bit for bit, when the batch is
    small. A longer batch is then streamed through once, a chunk at a time:
    each frame left out of the fit gets its brightness under the fitted field
    (the fitted frames keep the fit's), and the ``level`` is that of all the
    frames; memory stays the sample's and a chunk's, whatever the count.
    ``darks``, averaged as above, are the estimate's dark field;
    ``estimate_dark``, ``smoothness``, ``grid`` and ``shared_shape`` are
    :func:`kestimage.estimate_flat_field`'s. :func:`save_estimate` writes the
    map, the frames' brightness and the dark field as the tool does.
    """
    if estimate:
        return _estimated(
            flats,
            darks,
            estimate_dark=estimate_dark,
            smoothness=smoothness,
            sample=sample,
            grid=grid,
            shared_shape=shared_shape,
            scheduler=scheduler,
        )
    if estimate_dark or smoothness is not None or scheduler is not None:
        raise ValueError("estimate_dark, smoothness and scheduler go with estimate=True")
    flat = _master(flats, "flats")
    dark = None
    if darks is not None:
        dark = _master(darks, "darks")
        if dark.shape != flat.shape or dark.dtype != flat.dtype:
            raise ValueError(
                f"darks: {_describe(dark.shape, dark.dtype)}, but the flats are {_describe(flat.shape, flat.dtype)}"
            )
        dark = dark.rechunk(dark.shape).to_delayed().ravel()[0]
    # The map's layout (grey, colour, alpha without gain) is the package's:
    # ask it on one pixel.
    probe = kestimage.two_point_gain(np.ones((1, 1) + flat.shape[2:], flat.dtype))
    shape = flat.shape[:2] + probe.shape[2:]
    flat = flat.rechunk(flat.shape).to_delayed().ravel()[0]
    token = dask.base.tokenize(flat, dark)
    gain = dask.delayed(_gain_map, pure=True)(flat, dark, dask_key_name=f"kestimage-gain-map-{token}")
    return da.from_delayed(gain, shape, probe.dtype, name=f"kestimage-calibrate-{token}")



def save_estimate(
    path: _Path,
    estimate: FlatFieldEstimate,
    *,
    files: Optional[Sequence[Optional[_Path]]] = None,
    sources: Sequence[Dict[str, Any]] = (),
    force: bool = False,
) -> Dict[str, Any]:
    """Writes an estimate as ``kestimage calibrate --estimate`` does, all as
    one unit (each file under a temporary name, then all renamed): the gain
    map at ``path`` (a TIFF) and its sidecar GAIN.json, whose ``estimate``
    says how it was fitted; with several frames, GAIN.brightness.json, each
    frame's brightness per channel under its file name (``files``, one per
    row of ``estimate.brightness``, None for a frame without one; all None
    when not given); with a dark field, GAIN.dark.tiff, the dark frame
    ``kestimage apply-gain --dark`` takes. ``sources``: the sidecar's
    entries, as in :func:`save_gain_map`. Returns the sidecar; nothing is
    replaced unless ``force`` (``FileExistsError``).
    """
    count = estimate.brightness.shape[0]
    names: List[Optional[_Path]] = [None] * count if files is None else list(files)
    if len(names) != count:
        raise ValueError(f"files: one per frame of the estimate ({count}), not {len(names)}")
    if estimate.dark_frame is not None and estimate.dark_frame.dtype not in (np.uint8, np.uint16):
        raise ValueError("save_estimate: the tool's dark frame is 8 or 16 bits; float32 frames have none")
    return kestimage._core.save_gain_map(
        path,
        estimate.gain,
        "estimate",
        list(sources),
        list(estimate.level),
        force,
        estimate={
            "fit": "frames",
            "frames": count,
            "smoothness": estimate.smoothness,
            "dark": estimate.dark_source,
            "explained": estimate.explained,
        },
        brightness=[(n, list(row)) for n, row in zip(names, estimate.brightness)]
        if count > 1
        else [],
        dark=estimate.dark_frame,
    )
