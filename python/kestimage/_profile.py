"""Profiles: a chain of corrections with their options, chosen once (on the
page of ``python3 -m kestimage view``, or by hand) and run on every frame, by
the package, its batches and the tool (``kestimage run --profile FILE``)
alike. A profile is JSON::

    {"kestimage_profile": 1,
     "steps": [{"operation": "balance", "options": {"clip": 230}},
               {"operation": "apply_gain", "resources": {"gain": "gain.tiff"}},
               {"operation": "smooth"}]}

Options are named as ``kestimage.operations()`` names them; resources (a gain
map, a dark frame) are files, relative to the profile's folder. The file is
read and checked by the tool's own reader (``kestimage._core.read_profile``).
"""

from __future__ import annotations

import json
import os
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _core

__all__ = ["Profile", "load_profile", "run_profile"]

#: What ``load_profile`` takes: a file's path, the JSON as a dict, or a Profile.
ProfileLike = Union[str, "os.PathLike[str]", Dict[str, Any], "Profile"]


class Profile:
    """A checked profile: ``steps``, each a dict with ``operation``, ``options``
    (every option, the defaults written out) and ``resources`` (name to
    path); ``path`` is its file (``None`` for one made from a dict). The
    resources' images are read once, when the profile is loaded."""

    def __init__(self, checked: Dict[str, Any], path: Optional[str] = None):
        self.steps: List[Dict[str, Any]] = [
            {"operation": s["operation"], "options": dict(s["options"]), "resources": dict(s.get("resources", {}))}
            for s in checked["steps"]
        ]
        self.path = path
        self._images = [_read_resources(step["resources"]) for step in self.steps]

    def as_dict(self) -> Dict[str, Any]:
        """The profile as its JSON file holds it."""
        steps = []
        for step in self.steps:
            entry = {"operation": step["operation"], "options": dict(step["options"])}
            if step["resources"]:
                entry["resources"] = dict(step["resources"])
            steps.append(entry)
        return {"kestimage_profile": 1, "steps": steps}

    def __repr__(self) -> str:
        return f"Profile({' -> '.join(step['operation'] for step in self.steps)})"

    def _run_frame(
        self, pixels: npt.NDArray[Any], name: str = "frame", details: Optional[List[Dict[str, Any]]] = None
    ) -> Tuple[npt.NDArray[Any], Dict[str, Any]]:
        """One frame through every step, each as a single correction of a file
        would run (converted to its form and back); the record as the tool's
        ``run`` writes it. A list given as ``details`` receives each step's
        summary line and products (see ``_correct_frame``)."""
        from ._batch_operations import _correct_frame

        current = pixels
        steps, found = [], []
        reduced = False
        for number, (step, images) in enumerate(zip(self.steps, self._images), 1):
            label = f"step {number} ({step['operation'].replace('_', '-')})"
            extra: Dict[str, Any] = {}
            try:
                current, info = _correct_frame(current, step["operation"], {**step["options"], **images}, name, extra)
            except RuntimeError as error:  # CorrectionError
                raise type(error)(f"{label}: {error}") from None
            found += [f"{label}: {warning}" for warning in info.pop("warnings", [])]
            reduced = info.pop("precision_reduced", False) or reduced
            steps.append({"operation": step["operation"], **info})
            if details is not None:
                details.append(extra)
        record: Dict[str, Any] = {"profile": self.path, "steps": steps}
        if reduced:
            record["precision_reduced"] = True  # as the tool's record: the run, not a step
        if found:
            record["warnings"] = found
        return current, record


def _read_resources(resources: Dict[str, str]) -> Dict[str, npt.NDArray[Any]]:
    images: Dict[str, npt.NDArray[Any]] = {}
    for name, path in resources.items():
        if name == "gain":
            images[name], _ = _core.read_gain_map(path)
        else:
            images[name] = _core.read_image(path)
    return images


def load_profile(profile: ProfileLike) -> Profile:
    """A profile from its file (a path), from its JSON as a dict (resources
    relative to the current folder), or a Profile as it is. ``ImageFileError``
    (an ``OSError``) says what is refused, naming the step and option."""
    if isinstance(profile, Profile):
        return profile
    if isinstance(profile, dict):
        return Profile(_core.parse_profile(json.dumps(profile), "", "profile"))
    path = os.fspath(profile)
    return Profile(_core.read_profile(path), path)


def run_profile(img: npt.NDArray[Any], profile: ProfileLike, *, rgb: bool = False) -> npt.NDArray[Any]:
    """The frame through the profile's steps, in order: each step takes the
    previous one's result as a single correction takes a file (grey given
    back grey, alpha put back, 16 bits kept), so the result is that of
    running the steps one after the other on files, and that of
    ``kestimage run --profile``. ``profile``: a path, a dict or a
    :class:`Profile`. Raises ``CorrectionError`` naming the step that found
    nothing to work on.

    >>> import numpy as np, kestimage
    >>> frame = np.zeros((48, 64, 3), np.uint8)
    >>> kestimage.run_profile(frame, {"steps": [{"operation": "smooth"}, {"operation": "denoise"}]}).shape
    (48, 64, 3)
    """
    loaded = load_profile(profile)
    frame = np.asarray(img)
    if rgb and frame.ndim == 3 and frame.shape[2] in (3, 4):
        frame = frame.copy()
        frame[..., :3] = frame[..., 2::-1]
    result, _ = loaded._run_frame(frame)
    if rgb and result.ndim == 3 and result.shape[2] in (3, 4):
        result = result.copy()
        result[..., :3] = result[..., 2::-1]
    return result
