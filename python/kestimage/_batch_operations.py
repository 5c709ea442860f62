"""The corrections a batch runs on one frame: the library's operations, as it
describes them (``kestimage.operations()``), each run by the library's own
call on the frame in the form the operation takes it, exactly as the
kestimage tool runs it. Shared by the Dask graph of arrays and the per-file
step."""

from __future__ import annotations

import warnings
from typing import Any, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _core

_DESCRIPTIONS = {operation["name"]: operation for operation in _core.operations()}

#: The corrections a batch runs, by name.
OPERATIONS = tuple(_DESCRIPTIONS)


def _split_options(operation: str, options: Dict[str, Any]) -> Tuple[Dict[str, Any], Dict[str, Any], bool]:
    """The operation's own options, the images it takes as resources (apply_gain's
    ``gain`` and ``dark``) and the colour order of array frames (``rgb``)."""
    described = _DESCRIPTIONS[operation]
    own = dict(options)
    rgb = bool(own.pop("rgb", False))
    resources = {name: own.pop(name) for name in described["resources"] if own.get(name) is not None}
    for name in described["resources"]:
        own.pop(name, None)
    if "dark" in resources:
        # The dark frame's alpha takes no part, as the frames' own does not.
        dark = np.asarray(resources["dark"])
        if dark.ndim == 3 and dark.shape[2] in (2, 4):
            resources["dark"] = np.ascontiguousarray(dark[..., :-1] if dark.shape[2] == 4 else dark[..., 0])
    return own, resources, rgb


def _operation_name(operation: Any) -> str:
    """The record's name of an operation, or "run" for a profile's chain (as the tool's)."""
    return operation if isinstance(operation, str) else "run"


def _check_operation(operation: Any, options: Dict[str, Any]) -> None:
    """Refuses an unknown operation or option before any task is made."""
    if hasattr(operation, "_run_frame"):
        # A Profile: its steps were checked, and their images read, when it was loaded.
        if options:
            raise ValueError(f"{', '.join(options)}: a profile's options are in its steps")
        return
    if operation not in _DESCRIPTIONS:
        raise ValueError(f"operation: {operation!r} is not one of {', '.join(OPERATIONS)}")
    for name in ("inplace", "out"):
        if name in options:
            raise ValueError(f"{name}: a batch writes every result to an array of its own")
    if "gain" in _DESCRIPTIONS[operation]["resources"] and options.get("gain") is None:
        raise ValueError(f"gain: {operation} needs the gain map (gain=...)")
    own, _, _ = _split_options(operation, options)
    _core.check_options(operation, own)


def _swap_colour(frame: npt.NDArray[Any]) -> npt.NDArray[Any]:
    if frame.ndim == 3 and frame.shape[2] in (3, 4):
        frame = frame.copy()
        frame[..., :3] = frame[..., 2::-1]
    return frame


def _correct_frame(
    pixels: npt.NDArray[Any],
    operation: Any,
    options: Dict[str, Any],
    name: str = "frame",
    details: Optional[Dict[str, Any]] = None,
    stacklevel: int = 2,
) -> Tuple[npt.NDArray[Any], Dict[str, Any]]:
    """One frame corrected and given back in its own form, as the kestimage tool
    does: converted to the form the operation takes (grey taken as colour and
    given back grey, alpha set aside and put back, 16-bit and float32 frames
    kept at their depth where the operation takes it, else scaled to 8 bits
    with a warning that says so), then the library's run. Returns the result
    and the record's fields (with ``options`` and ``warnings``; a frame scaled
    to 8 bits has ``precision_reduced``). A dict given as ``details`` receives
    the run's ``summary`` line and its ``products`` (the gain map a flat field
    applied), for the view page; ``stacklevel`` is that of the warning."""
    if hasattr(operation, "_run_frame"):
        ran: Tuple[npt.NDArray[Any], Dict[str, Any]] = operation._run_frame(pixels, name, details)
        return ran
    own, resources, rgb = _split_options(operation, options)
    described = _DESCRIPTIONS[operation]
    frame = _swap_colour(np.asarray(pixels)) if rgb else pixels
    converted = _core.convert_for_correction(frame, described["input"], name, described["depths"])
    result, record = _core.run_operation(operation, converted.image, own, resources, frame)
    reduced = converted.scaled and not record["file_result"]
    if reduced:
        warnings.warn(converted.note(operation.replace("_", "-")), UserWarning, stacklevel=stacklevel)
    if not record["file_result"] and described["result_like_input"]:
        result = _core.restore_from_correction(converted, result)
    if rgb:
        result = _swap_colour(result)
    if details is not None:
        details.update(summary=record["summary"], products=dict(record["products"]))
    info = dict(record["fields"])
    if described["options"]:
        info["options"] = record["options"]
    if record["warnings"]:
        info["warnings"] = list(record["warnings"])
    if reduced:
        info["precision_reduced"] = True
    return result, info
