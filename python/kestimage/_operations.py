"""The library's descriptions of its operations, as Python data."""

from __future__ import annotations

from typing import Any, Dict, List

from . import _core

__all__ = ["operations", "check_options"]


def operations() -> List[Dict[str, Any]]:
    """Every operation the tool and the batches run, as the library describes
    it: ``name``, ``summary``, ``input`` (the form of the frames it takes:
    ``"colour"``, ``"planes"``, ``"pixels"`` or ``"as read"``), ``depths``
    (the sample types it corrects at their own precision: ``"uint8"``,
    ``"uint16"``, ``"float32"``; others go through it scaled to 8 bits, with a
    warning), ``resources``
    (images prepared once per run, such as ``"gain"``) and ``options``, each a
    dict with ``name``, ``type`` (``"flag"``, ``"integer"``, ``"number"``,
    ``"numbers"``, ``"choice"``), ``low``, ``high``, ``words`` (the choices,
    or the words an integer or number also takes), ``default`` (the package's
    and the tool's), ``library_default`` (the library object's), ``help``
    and ``accepted`` (the range or choices in words).

    >>> import kestimage
    >>> [option["name"] for option in kestimage.operations()[0]["options"]]
    ['estimate', 'clip', 'fallback', 'floor']
    """
    return list(_core.operations())


def check_options(operation: str, options: Dict[str, Any]) -> Dict[str, Any]:
    """Every option of ``operation``, the given ones checked and in their
    canonical spelling (``"gray"`` becomes ``"grey"``), the others at their
    defaults. ValueError names an option that is refused or unknown.

    >>> import kestimage
    >>> kestimage.check_options("flatfield", {"mode": "gray"})["mode"]
    'grey'
    """
    return dict(_core.check_options(operation, options))
