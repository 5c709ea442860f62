"""The calibration of a batch: master frames reduced on Dask and the
two-point gain map made from them, as ``kestimage calibrate`` makes it."""

from __future__ import annotations

from typing import Any, Optional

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

from ._batch_files import _describe
from ._batch_schedule import _frame_stack


def _rounded_mean(total: npt.NDArray[Any], count: int, dtype: np.dtype[Any]) -> npt.NDArray[Any]:
    # As the tool's master frames: the exact sum divided by the count in
    # double, rounded half to even.
    mean: npt.NDArray[Any] = np.rint(total.astype(np.float64) / count).astype(dtype)
    return mean


def _master(frames: Any, name: str) -> "da.Array":
    stack = _frame_stack(frames)
    if stack.shape[0] == 0:
        raise ValueError(f"{name}: no frames")
    if stack.dtype not in (np.uint8, np.uint16):
        raise ValueError(f"{name}: 8- or 16-bit unsigned frames, not {stack.dtype}")
    channels = 1 if stack.ndim == 3 else stack.shape[3]
    if channels not in (1, 2, 3, 4):
        raise ValueError(f"{name}: {channels} channels: grey or colour, with or without alpha")
    # Alpha plays no part in a gain map.
    if channels == 2:
        stack = stack[..., 0]
    elif channels == 4:
        stack = stack[..., :3]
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


def calibrate(flats: Any, darks: Any = None) -> "da.Array":
    """The two-point gain map of flat frames, as a lazy Dask array.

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
    """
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

