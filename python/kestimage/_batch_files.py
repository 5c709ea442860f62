"""The files of a batch: reading, writing, gain maps, and the per-file step.

Everything here goes through the file front end of the kestimage tool (the C++
library ``files/``, bound in ``kestimage._core``), so the package reads,
checks, converts and writes files with the tool's own code and words.
"""

from __future__ import annotations

import os
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import kestimage

from . import _core
from ._batch_operations import _DESCRIPTIONS, _correct_frame, _operation_name

# A path as os.fspath takes it.
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

#: File extensions taken as image files when a folder is given.
IMAGE_EXTENSIONS = _core.image_extensions()


class ImageFileError(OSError):
    """An image file that cannot be read or written: ``path`` names it and
    ``reason`` says why in plain words."""

    def __init__(self, path: str, reason: str):
        super().__init__(f"{path}: {reason}" if path else reason)
        self.path = path
        self.reason = reason

    def __reduce__(self) -> Tuple[type, Tuple[str, str]]:
        # Raised on a cluster's worker, it comes back whole.
        return type(self), (self.path, self.reason)


# The tool's flags for the limits, and the keywords that are them here.
_LIMIT_KEYWORDS = {
    "(--max-pixels)": "(max_pixels=)", "(--max-side)": "(max_side=)",
    "(--max-file-size)": "(max_file_size=)", "(--accept-damaged ": "(accept_damaged=True ",
}  # fmt: skip


def read_image(
    path: _Path,
    *,
    max_pixels: int = 256 << 20,
    max_side: int = 65535,
    max_file_size: int = 1 << 30,
    accept_damaged: bool = False,
) -> npt.NDArray[Any]:
    """An image file's pixels as the file stores them (depth, channels, alpha;
    blue, green, red order), as the kestimage tool reads them: a JPEG's
    orientation tag is applied, so its frame comes out upright.

    Raises ``ImageFileError`` naming the file for a missing file, a folder, a
    FIFO or a device, bytes that are no image, a truncated image (a JPEG
    whose data ends early is refused, not filled with grey), a format the
    tool does not read, or damaged data the decoder would pass over (cut
    JPEG scans, PNG CRC errors, TIFF strips short or of a compression no
    decoder here reads; ``accept_damaged=True`` reads them as decoded). The
    limits are checked before decoding, from the file's header: a frame of
    more than ``max_pixels`` pixels or ``max_side`` a side, a file of more
    than ``max_file_size`` bytes, are refused as "too large".
    """
    try:
        return _core.read_image(path, max_pixels, max_side, max_file_size, accept_damaged)
    except ImageFileError as error:
        reason = error.reason
        for flag, keyword in _LIMIT_KEYWORDS.items():
            reason = reason.replace(flag, keyword)
        if reason == error.reason:
            raise
        raise ImageFileError(error.path, reason) from None


def _check_writing(quality: Optional[int], compression: Optional[int]) -> None:
    """Refuses a JPEG quality or PNG compression out of range."""
    if quality is not None and not (isinstance(quality, int) and 1 <= quality <= 100):
        raise ValueError(f"quality: {quality!r} is not a whole number in 1 .. 100")
    if compression is not None and not (isinstance(compression, int) and 0 <= compression <= 9):
        raise ValueError(f"compression: {compression!r} is not a whole number in 0 .. 9")


def write_image(
    path: _Path,
    image: npt.NDArray[Any],
    *,
    force: bool = False,
    metadata_from: Optional[_Path] = None,
    quality: Optional[int] = None,
    compression: Optional[int] = None,
) -> Optional[str]:
    """Writes an image in the format of the path's extension, as the kestimage
    tool writes it: to a temporary file in the same folder, then renamed into
    place, so that no half-written file is ever left under that name.

    An existing file is not overwritten unless ``force`` (``FileExistsError``,
    also for a file that appears while this one is written); its permissions
    are kept when it is. A 16-bit image goes to a format without 16-bit
    samples (JPEG, BMP, ...) at 8 bits (v / 257), and the note saying so is
    returned (``None`` otherwise). Raises ``ImageFileError`` when the image
    cannot be encoded or the folder not written.

    ``metadata_from``: an image file whose metadata (ICC profile, resolution,
    EXIF with its orientation reset where reading turned the frame upright,
    XMP, description, PNG text) goes into this one, as the tool carries an
    input's to its output; what the format cannot hold is said in the note.
    ``quality``: a JPEG's, 1 to 100 (default: that of ``metadata_from`` when
    it is a JPEG, estimated from its quantisation tables, else 95).
    ``compression``: a PNG's zlib level, 0 to 9 (default 1).
    """
    _check_writing(quality, compression)
    return _core.write_image(
        path, image, force, metadata_from, 0 if quality is None else quality,
        -1 if compression is None else compression,
    ) or None


def read_gain_map(path: _Path) -> npt.NDArray[Any]:
    """A gain map that ``kestimage calibrate`` (or ``flatfield --save-gain``)
    wrote: the 32-bit float TIFF, checked against its JSON sidecar beside it
    (GAIN.json for GAIN.tiff) as the tool's ``apply-gain`` checks it.

    Raises ``ImageFileError`` for a file that is no float map of 1 or 3
    channels, a missing or unfitting sidecar, or gains that are NaN,
    infinite, zero or negative (they destroy the samples they touch).
    """
    gain, _ = _core.read_gain_map(path)
    return gain


def save_gain_map(
    path: _Path,
    gain: npt.NDArray[Any],
    targets: Sequence[float],
    *,
    made_by: str = "flat",
    sources: Sequence[Dict[str, Any]] = (),
    force: bool = False,
) -> Dict[str, Any]:
    """Writes a gain map as ``kestimage calibrate`` does: the uncompressed
    float TIFF at ``path`` and its JSON sidecar beside it (GAIN.json for
    GAIN.tiff), each through a temporary file; returns the sidecar.

    ``gain``: float32, H x W (grey) or H x W x 3 (blue, green, red), every
    gain finite and above 0. ``targets``: each channel's level the gains bring
    it to (for a map of :func:`calibrate`, the master flat's channel means), in
    the map's channel order. ``made_by``: ``"flat"``, ``"estimate"`` or
    ``"flatfield"``; ``sources``: the sidecar's entries of the files the map
    was made from (``role``, ``file``, ``width``, ``height``, ``channels``,
    ``depth``). Neither file is replaced unless ``force``
    (``FileExistsError``).

    >>> import os, tempfile, numpy as np
    >>> from kestimage import batch
    >>> path = os.path.join(tempfile.mkdtemp(), "gain.tiff")
    >>> gain = np.full((4, 6, 3), 1.25, np.float32)
    >>> batch.save_gain_map(path, gain, targets=(200, 180, 160))["gain_range"]
    {'min': 1.25, 'max': 1.25}
    >>> np.array_equal(batch.read_gain_map(path), gain)
    True
    """
    return _core.save_gain_map(path, gain, made_by, list(sources), [float(t) for t in targets], force)


def image_files(inputs: Union[_Path, Sequence[_Path]], *, recursive: bool = False) -> List[str]:
    """The files of a batch, as the kestimage tool takes them: each path as
    given, and each folder's image files (by extension, sorted; with
    ``recursive``, those of its subfolders too)."""
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    return _core.image_files(list(inputs), recursive)


def _describe(shape: Tuple[int, ...], dtype: npt.DTypeLike) -> str:
    channels = 1 if len(shape) == 2 else shape[2]
    return f"{shape[1]} x {shape[0]}, {channels} channel{'s' if channels > 1 else ''}, {np.dtype(dtype).name}"


def _read_like(path: str, shape: Tuple[int, ...], dtype: np.dtype[Any]) -> npt.NDArray[Any]:
    frame = read_image(path)
    if frame.shape != shape or frame.dtype != dtype:
        raise ImageFileError(
            path, f"{_describe(frame.shape, frame.dtype)}, but the batch's frames are {_describe(shape, dtype)}"
        )
    return frame[np.newaxis]


def _check_pages(count: int, source: str, target: str, operation: Any) -> None:
    """Refuses by name a multi-page TIFF whose pages cannot go to the output."""
    why = ""
    if isinstance(operation, str) and not _DESCRIPTIONS[operation]["result_like_input"]:
        why = f"{operation} makes one picture of each frame"
    elif os.path.splitext(target)[1].lower() not in (".tif", ".tiff"):
        why = f"a {os.path.splitext(target)[1].lower()} file holds one frame (write a .tif)"
    if why:
        raise ImageFileError(source, f"a TIFF of {count} pages, and {why}, or split the pages first")


def _process_file(
    source: str,
    target: str,
    shown: Tuple[str, str],
    operation: Any,
    options: Dict[str, Any],
    force: bool,
    fresh: bool = False,
    writing: Optional[Dict[str, Optional[int]]] = None,
) -> Dict[str, Any]:
    """Reads, corrects and writes one file; never raises for a bad frame, the
    record says what happened. ``fresh``: the output did not exist when the
    batch was planned, so one found now was written by this batch (a task
    run again after its worker was lost) and the file counts as done.
    ``writing``: the outputs' ``quality`` and ``compression``; the input's
    metadata goes with the frame."""
    started = time.perf_counter()
    record: Dict[str, Any] = {"input": shown[0], "output": shown[1], "operation": _operation_name(operation)}
    try:
        pages = _core.read_pages(source)
        pixels = pages[0]
        record["size"] = [int(pixels.shape[1]), int(pixels.shape[0])]
        record["channels"] = 1 if pixels.ndim == 2 else int(pixels.shape[2])
        record["depth"] = pixels.itemsize * 8
        record["samples"] = pixels.dtype.name
        if len(pages) > 1:
            # Every page corrected on its own and written back together, as the tool does.
            _check_pages(len(pages), source, target, operation)
            results, found, records = [], [], []
            for number, page in enumerate(pages, 1):
                corrected, info = _correct_frame(page, operation, options, shown[0])
                found += [f"page {number}: {warning}" for warning in info.pop("warnings", [])]
                results.append(corrected)
                records.append(info)
            record["pages"] = records
            note = _core.write_pages(target, results, force, metadata_from=source) or None
        else:
            corrected, info = _correct_frame(pixels, operation, options, shown[0])
            found = info.pop("warnings", [])
            record.update(info)
            settings = writing or {}
            note = write_image(
                target, corrected, force=force, metadata_from=source,
                quality=settings.get("quality"), compression=settings.get("compression"),
            )
        record["result"] = "done"
        if note:
            found.append(note)
        if found:
            record["warnings"] = found
    except FileExistsError:
        if fresh:
            record.update(result="done", warnings=["written by an earlier run of this file in the batch, on a worker that was lost"])
        else:
            record.update(result="skipped", reason="the output exists (force=True overwrites it)")
    except ImageFileError as error:
        record.update(result="failed", reason=error.reason)
    except (kestimage.CorrectionError, ValueError, OSError) as error:
        record.update(result="failed", reason=str(error))
    except Exception as error:  # a batch goes on past any one frame
        record.update(result="failed", reason=f"{type(error).__name__}: {error}")
    record["ms"] = round((time.perf_counter() - started) * 1000, 1)
    return record
