"""The corrections a batch runs on one frame, by name: the package function
each one calls, the options it takes, and the form in which it takes a
file's frame. Shared by the Dask graph of arrays and the per-file step."""

from __future__ import annotations

import inspect
from typing import Any, Callable, Dict, Tuple

import numpy as np

import kestimage

#: The corrections a batch runs, by name.
OPERATIONS = ("balance", "background", "flatfield", "smooth", "denoise", "apply_gain")


def _balance(frame, **options):
    balance = kestimage.white_balance(frame, **options)
    gains, means = balance.gains, balance.means
    info = {
        "gains": {"red": gains.red, "green": gains.green, "blue": gains.blue},
        "gains_64": dict(zip(("red", "green", "blue"), gains.raw)),
        "means": {"red": means.red, "green": means.green, "blue": means.blue},
    }
    return balance.apply(frame, rgb=options.get("rgb", False)), info


def _background(frame, **options):
    return kestimage.correct_background(frame, **options), {}


def _flatfield(frame, **options):
    # The frame's own frequency-domain gain map, applied to it.
    return kestimage.apply_gain(frame, kestimage.flat_field_gain(frame, **options)), {}


def _smooth(frame, **options):
    return kestimage.smooth(frame, **options), {}


def _denoise(frame, **options):
    return kestimage.denoise(frame, **options), {}


def _apply_gain(frame, **options):
    return kestimage.apply_gain(frame, **options), {}


# The form in which a correction takes a file's frame, as the file front end
# names it (see kestimage._batch_files._correct_file_frame).
_COLOUR, _PLANES, _PIXELS, _AS_READ = "colour", "planes", "pixels", "as read"

# name: (correction, the package function whose options it takes, the form of
# the frames it takes from files).
_CORRECTIONS: Dict[str, Tuple[Callable, str, str]] = {
    "balance": (_balance, "white_balance", _COLOUR),
    "background": (_background, "correct_background", _COLOUR),
    "flatfield": (_flatfield, "flat_field_gain", _COLOUR),
    "smooth": (_smooth, "smooth", _PIXELS),
    "denoise": (_denoise, "denoise", _PLANES),
    "apply_gain": (_apply_gain, "apply_gain", _AS_READ),
}


def _check_operation(operation: str, options: Dict[str, Any]) -> None:
    """Refuses an unknown operation or option before any task is made."""
    if operation not in _CORRECTIONS:
        raise ValueError(f"operation: {operation!r} is not one of {', '.join(OPERATIONS)}")
    for name in ("inplace", "out"):
        if name in options:
            raise ValueError(f"{name}: a batch writes every result to an array of its own")
    if operation == "apply_gain" and options.get("gain") is None:
        raise ValueError("gain: apply_gain needs the gain map (gain=...)")
    target = getattr(kestimage, _CORRECTIONS[operation][1])
    try:
        signature = inspect.signature(target)
    except (TypeError, ValueError):  # a compiled function without a signature
        return
    try:
        signature.bind(None, **options)
    except TypeError as error:
        raise TypeError(f"{operation}: {error}") from None


def _correct_frame(frame: np.ndarray, operation: str, options: Dict[str, Any]):
    correction = _CORRECTIONS[operation][0]
    return correction(frame, **options)

