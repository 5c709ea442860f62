"""Batches of frames on Dask: corrections, calibration, files in and out.

Thousands of frames (a time-lapse, a slide scanner's tiles, a night of camera
frames) are corrected one frame per Dask task, on Dask's local threads (the
corrections release the GIL, so threads run them at once) or on a cluster of
the distributed scheduler. Results are those of the per-frame calls, bit for
bit, whatever the scheduler::

    import dask.array as da
    from kestimage import batch
    frames = da.from_array(stack, chunks=(1, -1, -1, -1))      # N x H x W x 3
    smoothed = batch.correct(frames, "smooth")                  # lazy
    gain = batch.calibrate(["flat1.tif", "flat2.tif"], darks=["dark.tif"]).compute()
    summary = batch.run(["frames/"], "out", "apply_gain", gain=gain)
    summary.failed                                             # {input: reason}

This module is the one place of the package that reads and writes image files
(through cv2): the rest of it takes and returns numpy arrays.
"""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import inspect
import json
import os
import sys
import tempfile
import threading
import time
import warnings
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

try:
    import cv2
    import dask
    import dask.array as da
    from dask.array.core import PerformanceWarning
    from dask.diagnostics import ProgressBar
except ImportError as missing:  # pragma: no cover - depends on the machine
    raise ImportError(
        f"kestimage.batch needs Dask and OpenCV's Python module ({missing.name} is missing); "
        "on Debian: apt install python3-dask python3-distributed python3-opencv"
    ) from missing

import kestimage

__all__ = [
    "OPERATIONS",
    "BatchInterrupted",
    "ImageFileError",
    "Summary",
    "calibrate",
    "correct",
    "image_files",
    "read_gain_map",
    "read_image",
    "run",
    "write_image",
]

#: The corrections a batch runs, by name.
OPERATIONS = ("balance", "background", "flatfield", "smooth", "denoise", "apply_gain")

#: File extensions taken as image files when a folder is given.
IMAGE_EXTENSIONS = (
    ".png", ".jpg", ".jpeg", ".jpe", ".tif", ".tiff", ".bmp", ".dib", ".webp",
    ".jp2", ".pbm", ".pgm", ".ppm", ".pnm", ".sr", ".ras", ".pxm",
)  # fmt: skip


class ImageFileError(OSError):
    """An image file that cannot be read or written: ``path`` names it and
    ``reason`` says why in plain words."""

    def __init__(self, path: str, reason: str):
        super().__init__(f"{path}: {reason}")
        self.path = path
        self.reason = reason


class BatchInterrupted(KeyboardInterrupt):
    """Ctrl-C during :func:`run`: ``summary`` holds what was done by then."""

    def __init__(self, summary: "Summary"):
        super().__init__("batch interrupted")
        self.summary = summary


# ---------------------------------------------------------------------------
# The corrections of one frame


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


# The form in which a correction takes a file's frame (see _correct_file_frame).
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


def _correct_block(block: np.ndarray, operation: str, **options) -> np.ndarray:
    # One frame per block: the block is 1 x H x W (x C).
    corrected, _ = _correct_frame(block[0], operation, options)
    return corrected[np.newaxis]


def _graph_value(value):
    """A large array as one key of the graph, shipped once to each worker
    rather than once per task."""
    if isinstance(value, da.Array):
        value = value.rechunk(value.shape)
        return value.to_delayed().ravel()[0]
    if isinstance(value, np.ndarray) and value.nbytes > 1 << 16:
        return dask.delayed(value, pure=True)
    return value


# ---------------------------------------------------------------------------
# Frames as a Dask array


def _frame_stack(frames) -> "da.Array":
    """A Dask array of frames from a Dask array, a numpy array or file paths."""
    if isinstance(frames, da.Array):
        stack = frames
    elif isinstance(frames, np.ndarray):
        stack = da.from_array(frames, chunks=(1,) + frames.shape[1:])
    elif isinstance(frames, (str, os.PathLike)):
        raise TypeError("frames: a list of paths, a Dask array or a numpy array, not one path")
    else:
        stack = _read_stack(list(frames))
    if stack.ndim not in (3, 4):
        raise ValueError(f"frames: N x H x W x C or N x H x W (grey), not {stack.ndim} dimensions")
    return stack


def _read_like(path: str, shape: Tuple[int, ...], dtype: np.dtype) -> np.ndarray:
    frame = read_image(path)
    if frame.shape != shape or frame.dtype != dtype:
        raise ImageFileError(
            path, f"{_describe(frame.shape, frame.dtype)}, but the batch's frames are {_describe(shape, dtype)}"
        )
    return frame[np.newaxis]


def _describe(shape, dtype) -> str:
    channels = 1 if len(shape) == 2 else shape[2]
    return f"{shape[1]} x {shape[0]}, {channels} channel{'s' if channels > 1 else ''}, {np.dtype(dtype).name}"


def _read_stack(paths: List) -> "da.Array":
    if not paths:
        raise ValueError("frames: no files given")
    paths = [os.path.abspath(os.fspath(p)) for p in paths]
    for path in paths:
        if not os.path.isfile(path):
            raise ImageFileError(path, "no such file")
    # The first frame gives the shape that every other one must have.
    first = read_image(paths[0])
    blocks = []
    for path in paths:
        stat = os.stat(path)
        # The token follows the file's contents as far as its size and time
        # tell, so a rewritten file is read again.
        token = dask.base.tokenize(path, stat.st_size, stat.st_mtime_ns)
        frame = dask.delayed(_read_like, pure=True)(path, first.shape, first.dtype, dask_key_name=f"read-{token}")
        blocks.append(da.from_delayed(frame, (1,) + first.shape, first.dtype))
    return da.concatenate(blocks, axis=0)


def correct(frames, operation: str, **options) -> "da.Array":
    """The frames corrected one by one, as a lazy Dask array.

    ``frames`` is a Dask array of frames (N x H x W x C, or N x H x W for grey
    ones) with one frame per chunk, a numpy array of frames, or a list of
    image file paths (read with cv2, every file of the first one's size and
    type). A Dask array chunked otherwise is rechunked once, with a
    ``PerformanceWarning``. ``operation`` is one of ``OPERATIONS``; the options
    go to the package's function (``rgb=True``; ``gain=`` and ``dark=`` for
    ``"apply_gain"``). Each frame of the result equals the per-frame call on
    that frame, bit for bit; a frame that the correction refuses raises its
    error when the result is computed.

    >>> import numpy as np, dask.array as da
    >>> from kestimage import batch
    >>> frames = da.from_array(np.zeros((4, 48, 64, 3), np.uint8), chunks=(1, -1, -1, -1))
    >>> smoothed = batch.correct(frames, "smooth")
    >>> smoothed.chunksize, smoothed.compute().shape
    ((1, 48, 64, 3), (4, 48, 64, 3))
    """
    _check_operation(operation, options)
    stack = _frame_stack(frames)
    one_per_chunk = (1,) * stack.shape[0], *((size,) for size in stack.shape[1:])
    if stack.shape[0] and stack.chunks != tuple(one_per_chunk):
        warnings.warn(
            f"frames chunked {stack.chunksize} are rechunked to one frame per chunk: "
            "chunk them that way to spare the copy",
            PerformanceWarning,
            stacklevel=2,
        )
        stack = stack.rechunk((1,) + stack.shape[1:])
    graph_options = {name: _graph_value(value) for name, value in options.items()}
    token = dask.base.tokenize(stack, operation, graph_options)
    return stack.map_blocks(
        _correct_block,
        operation,
        dtype=stack.dtype,
        meta=np.empty((0,) * stack.ndim, stack.dtype),
        name=f"kestimage-{operation}-{token}",
        **graph_options,
    )


# ---------------------------------------------------------------------------
# Calibration


def _rounded_mean(total: np.ndarray, count: int, dtype: np.dtype) -> np.ndarray:
    # As the tool's master frames: the exact sum divided by the count in
    # double, rounded half to even.
    return np.rint(total.astype(np.float64) / count).astype(dtype)


def _master(frames, name: str) -> "da.Array":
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


def _gain_map(flat: np.ndarray, dark: Optional[np.ndarray]) -> np.ndarray:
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


def calibrate(flats, darks=None) -> "da.Array":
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


# ---------------------------------------------------------------------------
# Image files


def _is_whole_jpeg(data: bytes) -> bool:
    """Whether a JPEG stream's markers lead to its end-of-image marker: the
    decoder fills a truncated one with grey and reports it only as a warning.
    Bytes after the end of the image are allowed."""
    size = len(data)
    at = 2  # after the start-of-image marker
    while at + 1 < size:
        if data[at] != 0xFF:
            return False
        marker = data[at + 1]
        if marker == 0xFF:  # fill byte
            at += 1
            continue
        at += 2
        if marker == 0xD9:
            return True
        if marker == 0x01 or 0xD0 <= marker <= 0xD7:
            continue
        if at + 1 >= size:
            return False
        at += (data[at] << 8) | data[at + 1]
        if marker != 0xDA:
            continue
        # Entropy-coded data runs to the next marker that is neither a stuffed
        # 0xFF00 nor a restart marker.
        while True:
            at = data.find(b"\xff", at)
            if at < 0 or at + 1 >= size:
                return False
            following = data[at + 1]
            if following != 0x00 and not 0xD0 <= following <= 0xD7:
                break
            at += 1
    return False


def read_image(path) -> np.ndarray:
    """An image file's pixels as the file stores them (depth, channels, alpha;
    blue, green, red order), as cv2 reads them with ``IMREAD_UNCHANGED``.

    Raises ``ImageFileError`` naming the file for a missing file, a folder,
    bytes that are no image, a truncated image (a JPEG whose data ends early
    is refused, not filled with grey), a DICOM file, or a format OpenCV does
    not read.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        raise ImageFileError(path, "is a folder, not an image file")
    try:
        with open(path, "rb") as file:
            data = file.read()
    except FileNotFoundError:
        raise ImageFileError(path, "no such file") from None
    except OSError as error:
        raise ImageFileError(path, f"cannot be read ({error.strerror or error})") from None
    if not data:
        raise ImageFileError(path, "the file is empty")
    # OpenCV hands a file with the DICOM signature ("DICM" after a 128-byte
    # preamble) to its DICOM reader, which aborts the whole process on some
    # damaged files instead of failing: such files are not decoded.
    if data[128:132] == b"DICM":
        raise ImageFileError(
            path, "a DICOM file, which is not read (the DICOM reader stops the program on some damaged ones)"
        )
    if data[:2] == b"\xff\xd8" and not _is_whole_jpeg(data):
        raise ImageFileError(path, "the JPEG data ends early (a truncated file?)")
    try:
        pixels = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)
    except cv2.error:
        pixels = None
    if pixels is None or pixels.size == 0:
        raise ImageFileError(
            path,
            "not an image that can be read (not an image file, a damaged or truncated one, "
            "or a format this build of OpenCV does not read)",
        )
    return pixels


_GAIN_MAP_FORMAT = "kestimage gain map"
_GAIN_MAP_VERSION = 1


def read_gain_map(path) -> np.ndarray:
    """A gain map that ``kestimage calibrate`` (or ``flatfield --save-gain``)
    wrote: the 32-bit float TIFF, checked against its JSON sidecar beside it
    (GAIN.json for GAIN.tiff) as the tool's ``apply-gain`` checks it.

    Raises ``ImageFileError`` for a file that is no float map of 1 or 3
    channels, a missing or unfitting sidecar, or gains that are NaN,
    infinite, zero or negative (they destroy the samples they touch).
    """
    path = os.fspath(path)
    gain = read_image(path)
    channels = 1 if gain.ndim == 2 else gain.shape[2]
    if gain.dtype != np.float32 or channels not in (1, 3):
        raise ImageFileError(
            path, f"not a gain map: {channels} channels of {gain.dtype}; a map holds 32-bit floats in 1 or 3 channels"
        )
    sidecar_path = os.path.splitext(path)[0] + ".json"
    try:
        with open(sidecar_path, encoding="utf-8") as file:
            sidecar = json.load(file)
    except OSError:
        raise ImageFileError(
            path, f"its sidecar {sidecar_path} is missing or unreadable; a gain map is used only with the "
            "sidecar that kestimage calibrate writes beside it",
        ) from None
    except ValueError as error:
        raise ImageFileError(sidecar_path, f"not valid JSON ({error}); the gain map is refused") from None

    def field(name, kind, within=None):
        value = (sidecar if within is None else within).get(name) if isinstance(sidecar, dict) else None
        if not isinstance(value, kind) or isinstance(value, bool):
            raise ImageFileError(sidecar_path, f"no {name!r} of the right kind; the gain map is refused")
        return value

    if not isinstance(sidecar, dict) or sidecar.get("format") != _GAIN_MAP_FORMAT:
        raise ImageFileError(sidecar_path, "not the sidecar of a gain map; the gain map is refused")
    version = field("format_version", int)
    if not 1 <= version <= _GAIN_MAP_VERSION:
        raise ImageFileError(sidecar_path, f"format version {version}, this package reads version {_GAIN_MAP_VERSION}")
    described = (field("width", int), field("height", int), field("channels", int))
    if described != (gain.shape[1], gain.shape[0], channels):
        raise ImageFileError(
            sidecar_path, f"describes a map of {described[0]} x {described[1]} with {described[2]} channel(s), "
            f"but {path} is {gain.shape[1]} x {gain.shape[0]} with {channels}",
        )
    if not (np.isfinite(gain) & (gain > 0)).all():
        raise ImageFileError(path, "holds gains that are NaN, infinite, zero or negative: the map is refused")
    span = field("gain_range", dict)
    if (field("min", (int, float), span), field("max", (int, float), span)) != (float(gain.min()), float(gain.max())):
        raise ImageFileError(sidecar_path, f"describes another map (its gain range differs from that of {path})")
    return gain


def write_image(path, image: np.ndarray, *, force: bool = False) -> None:
    """Writes an image in the format of the path's extension, as cv2 encodes
    it: to a temporary file in the same folder, then renamed into place, so
    that no half-written file is ever left under that name.

    An existing file is not overwritten unless ``force`` (``FileExistsError``);
    its permissions are kept when it is. Raises ``ImageFileError`` when the
    image cannot be encoded or the folder not written.
    """
    path = os.fspath(path)
    extension = os.path.splitext(path)[1]
    try:
        encoded, data = cv2.imencode(extension, image)
    except cv2.error as error:
        raise ImageFileError(path, f"cannot encode a {extension or 'file without extension'}: {error}") from None
    if not encoded:
        raise ImageFileError(path, f"cannot encode a {extension} file")
    folder = os.path.dirname(os.path.abspath(path))
    name = os.path.basename(path)
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".kestimage-part", dir=folder)
    except OSError as error:
        raise ImageFileError(path, f"cannot write in {folder} ({error.strerror or error})") from None
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data.tobytes())
            file.flush()
            # mkstemp makes the file private; give it the permissions a new
            # file gets, or those of the file it replaces.
            try:
                mode = os.stat(path).st_mode & 0o7777
            except FileNotFoundError:
                mask = os.umask(0)
                os.umask(mask)
                mode = 0o666 & ~mask
            os.fchmod(file.fileno(), mode)
            os.fsync(file.fileno())
        if force:
            os.replace(temporary, path)
        else:
            _rename_no_clobber(temporary, path)
    except FileExistsError:
        os.unlink(temporary)
        raise FileExistsError(errno.EEXIST, "exists (force=True overwrites it)", path) from None
    except OSError as error:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise ImageFileError(path, f"cannot be written ({error.strerror or error})") from None
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _rename_no_clobber(temporary: str, path: str) -> None:
    # A hard link fails if the name exists, so a file that appeared since the
    # batch started is never replaced; file systems without hard links get
    # the check and the rename.
    try:
        os.link(temporary, path)
    except FileExistsError:
        raise
    except OSError:
        if os.path.lexists(path):
            raise FileExistsError(path) from None
        os.replace(temporary, path)
        return
    os.unlink(temporary)


def image_files(inputs) -> List[str]:
    """The files of a batch: each path as given, and each folder's image files
    (by extension, sorted, not recursing)."""
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    files = []
    for entry in inputs:
        entry = os.fspath(entry)
        if os.path.isdir(entry):
            names = sorted(
                name
                for name in os.listdir(entry)
                if os.path.splitext(name)[1].lower() in IMAGE_EXTENSIONS
                and os.path.isfile(os.path.join(entry, name))
            )
            files.extend(os.path.join(entry, name) for name in names)
        else:
            files.append(entry)
    return files


# ---------------------------------------------------------------------------
# Files in, files out


def _correct_file_frame(pixels: np.ndarray, operation: str, options: Dict[str, Any]):
    """One file's frame corrected and given back in the file's own form, as
    the kestimage tool does: the colour corrections take a grey frame as
    colour and give it back grey; they and the denoising set an alpha channel
    aside and put it back unchanged; the smoothing takes alpha as a channel;
    gains are applied at the file's own depth."""
    form = _CORRECTIONS[operation][2]
    if form == _AS_READ:
        return _correct_frame(pixels, operation, options)
    if pixels.dtype != np.uint8:
        raise ValueError(
            f"{pixels.dtype} samples: {operation} takes 8-bit frames here "
            "(the kestimage tool scales 16-bit frames to 8 bits and back)"
        )
    channels = 1 if pixels.ndim == 2 else pixels.shape[2]
    if channels > 4:
        raise ValueError(f"{channels} channels are not taken: grey, colour, with or without alpha only")
    if form == _PIXELS:
        return _correct_frame(pixels, operation, options)
    planes = list(cv2.split(pixels))
    alpha = planes.pop() if channels in (2, 4) else None
    image = cv2.merge(planes) if len(planes) > 1 else planes[0]
    grey = form == _COLOUR and image.ndim == 2
    if grey:
        image = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    corrected, info = _correct_frame(image, operation, options)
    if grey:
        corrected = cv2.cvtColor(corrected, cv2.COLOR_BGR2GRAY)
    if alpha is not None:
        corrected = cv2.merge(list(cv2.split(corrected)) + [alpha])
    return corrected, info


def _process_file(source: str, target: str, shown: Tuple[str, str], operation: str, options, force: bool):
    """Reads, corrects and writes one file; never raises for a bad frame, the
    record says what happened."""
    started = time.perf_counter()
    record: Dict[str, Any] = {"input": shown[0], "output": shown[1], "operation": operation}
    try:
        pixels = read_image(source)
        record["size"] = [int(pixels.shape[1]), int(pixels.shape[0])]
        record["channels"] = 1 if pixels.ndim == 2 else int(pixels.shape[2])
        record["depth"] = pixels.itemsize * 8
        corrected, info = _correct_file_frame(pixels, operation, options)
        record.update(info)
        write_image(target, corrected, force=force)
        record["result"] = "done"
    except FileExistsError:
        record.update(result="skipped", reason="the output exists (force=True overwrites it)")
    except ImageFileError as error:
        record.update(result="failed", reason=error.reason)
    except (kestimage.CorrectionError, ValueError, OSError) as error:
        record.update(result="failed", reason=str(error))
    except Exception as error:  # a batch goes on past any one frame
        record.update(result="failed", reason=f"{type(error).__name__}: {error}")
    record["ms"] = round((time.perf_counter() - started) * 1000, 1)
    return record


@dataclasses.dataclass(frozen=True)
class Summary:
    """What :func:`run` did: one record per input, in the order of the inputs.

    A record is a dict of the fields of the kestimage tool's JSON lines:
    ``input``, ``output``, ``operation``, ``result`` (``"done"``, ``"failed"``,
    ``"skipped"`` for an output that exists, or ``"not_started"`` after Ctrl-C),
    ``reason`` (when not done), ``size`` ([width, height]), ``channels`` and
    ``depth`` (when the file was read), ``gains``, ``gains_64`` and ``means``
    (balance) and ``ms``.
    """

    operation: str
    records: Tuple[Dict[str, Any], ...]
    seconds: float
    interrupted: bool = False

    def _by_result(self, result: str) -> Dict[str, str]:
        return {r["input"]: r.get("reason", "") for r in self.records if r["result"] == result}

    @property
    def done(self) -> List[str]:
        """The inputs corrected and written."""
        return [r["input"] for r in self.records if r["result"] == "done"]

    @property
    def failed(self) -> Dict[str, str]:
        """The inputs that failed, each with the reason in plain words."""
        return self._by_result("failed")

    @property
    def skipped(self) -> Dict[str, str]:
        """The inputs whose output exists already (not overwritten)."""
        return self._by_result("skipped")

    @property
    def ok(self) -> bool:
        """Whether every input was corrected and written."""
        return len(self.done) == len(self.records)

    def as_dict(self) -> Dict[str, Any]:
        """The counts and the time, as the tool's JSON summary line."""
        counts = {result: 0 for result in ("done", "failed", "skipped", "not_started")}
        for record in self.records:
            counts[record["result"]] += 1
        return {
            "summary": True, "operation": self.operation, "total": len(self.records), **counts,
            "interrupted": self.interrupted, "seconds": round(self.seconds, 3),
        }  # fmt: skip


def _client_of(scheduler):
    """(client, whether this call made it) for a scheduler argument."""
    if scheduler is None:
        return None, False
    import distributed

    if isinstance(scheduler, distributed.Client):
        return scheduler, False
    if isinstance(scheduler, str):
        try:
            return distributed.Client(scheduler, set_as_default=False), True
        except (OSError, ValueError) as error:
            raise OSError(f"scheduler {scheduler}: cannot connect ({error})") from None
    raise TypeError(f"scheduler: None, a distributed.Client or a scheduler address, not {type(scheduler).__name__}")


class _LocalFiles:
    """What the local threads' tasks have started and finished, so that
    Ctrl-C can let the files in progress finish and start no new one."""

    def __init__(self):
        self.changed = threading.Condition()
        self.running: set = set()
        self.records: Dict[int, Dict[str, Any]] = {}
        self.stopped = False

    def process(self, index: int, *args):
        with self.changed:
            if self.stopped:
                return None
            self.running.add(index)
        record = None
        try:
            record = _process_file(*args)
        finally:
            with self.changed:
                self.running.discard(index)
                if record is not None:
                    self.records[index] = record
                self.changed.notify_all()
        return record

    def stop(self) -> None:
        """No task starts any more; waits for those in progress."""
        with self.changed:
            self.stopped = True
            self.changed.wait_for(lambda: not self.running)


def _plan(files: List[str], output_dir: str, force: bool):
    """Each input's output, or the record of why it gets none."""
    inputs = {os.path.realpath(f): f for f in files}
    claimed: Dict[str, str] = {}
    plans = []
    for source in files:
        target = os.path.join(output_dir, os.path.basename(source))
        real = os.path.realpath(target)
        reason, result = None, "failed"
        if real in inputs:
            reason = "the output would overwrite an input, which is never done (choose another folder)"
        elif real in claimed:
            reason = f"the output is also that of {claimed[real]}"
        elif not force and os.path.lexists(target):
            reason, result = "the output exists (force=True overwrites it)", "skipped"
        else:
            claimed[real] = source
        plans.append((source, target, reason, result))
    return plans


def run(
    inputs,
    output_dir,
    operation: str,
    *,
    scheduler=None,
    force: bool = False,
    progress: bool = False,
    **options,
) -> Summary:
    """Corrects image files into ``output_dir``, one Dask task per file.

    ``inputs``: image files and folders (their image files, not recursing).
    Each output keeps its input's name and format. An input is never
    overwritten (an output that is one of the inputs is refused), an existing
    output is skipped unless ``force``, and every output is written to a
    temporary file beside it and renamed into place, so no half-written file
    is left. A grey frame given to a colour correction (balance, background,
    flatfield) is corrected as colour and written back grey; an alpha channel
    is kept as it was.

    ``scheduler``: ``None`` runs on Dask's local threads (the number of cores,
    or ``dask.config.set(num_workers=N)``); a ``distributed.Client``, or a
    scheduler's address such as ``"tcp://host:8786"``, runs on that cluster,
    whose workers must see the inputs and ``output_dir`` under the same paths.
    ``progress`` shows Dask's progress bar on standard error. The options go
    to the correction, as in :func:`correct`.

    A file that cannot be read, corrected or written is reported in the
    summary with the reason, and the others go on. Ctrl-C raises
    ``BatchInterrupted`` (a ``KeyboardInterrupt``) carrying the summary of
    the files done by then; files in progress finish writing.

    >>> import os, tempfile, cv2, numpy as np
    >>> from kestimage import batch
    >>> folder = tempfile.mkdtemp()
    >>> cv2.imwrite(os.path.join(folder, "a.png"), np.zeros((48, 64, 3), np.uint8))
    True
    >>> with open(os.path.join(folder, "b.png"), "w") as file:
    ...     _ = file.write("not an image")
    >>> summary = batch.run([folder], os.path.join(folder, "out"), "smooth")
    >>> [os.path.basename(name) for name in summary.done], summary.failed[os.path.join(folder, "b.png")]
    (['a.png'], 'not an image that can be read (not an image file, ...)')

    On a cluster: ``batch.run(paths, "out", "smooth", scheduler="tcp://head:8786")``.
    """
    _check_operation(operation, options)
    started = time.perf_counter()
    files = image_files(inputs)
    if not files:
        raise ValueError("inputs: no image files")
    output_dir = os.fspath(output_dir)
    # Reach the cluster first: nothing is made when it cannot be reached.
    client, own_client = _client_of(scheduler)
    try:
        try:
            os.makedirs(output_dir, exist_ok=True)
        except OSError as error:
            raise ImageFileError(output_dir, f"cannot make the output folder ({error.strerror or error})") from None

        plans = _plan(files, output_dir, force)
        records: List[Optional[Dict[str, Any]]] = [None] * len(plans)
        for index, (source, target, reason, result) in enumerate(plans):
            if reason is not None:
                records[index] = {
                    "input": source, "output": target, "operation": operation,
                    "result": result, "reason": reason, "ms": 0.0,
                }  # fmt: skip

        shared = {}
        for name, value in options.items():
            if client is not None and isinstance(value, np.ndarray):
                # Sent once to each worker, not inside the graph.
                shared[name] = client.scatter(value, broadcast=True, hash=True)
            else:
                shared[name] = _graph_value(value)
        local = _LocalFiles() if client is None else None
        tasks = {}
        for index, (source, target, reason, _) in enumerate(plans):
            if reason is None:
                # Absolute paths: the workers' folder is not this one's.
                arguments = (os.path.abspath(source), os.path.abspath(target), (source, target), operation, shared, force)
                if local is None:
                    tasks[index] = dask.delayed(_process_file, pure=False)(*arguments)
                else:
                    tasks[index] = dask.delayed(local.process, pure=False)(index, *arguments)
        if client is None:
            interrupted = _run_local(local, tasks, records, progress)
        else:
            interrupted = _run_distributed(client, tasks, records, progress)
    finally:
        if own_client:
            client.close()

    for index, record in enumerate(records):
        source, target, _, _ = plans[index]
        if record is None:
            record = {"result": "not_started", "reason": "not started: the batch was interrupted"}
        records[index] = {"input": source, "output": target, "operation": operation, **record}
    summary = Summary(operation, tuple(records), time.perf_counter() - started, interrupted)
    if interrupted:
        raise BatchInterrupted(summary)
    return summary


def _run_local(local: _LocalFiles, tasks: Dict[int, Any], records: List, progress: bool) -> bool:
    bar = ProgressBar(out=sys.stderr) if progress else contextlib.nullcontext()
    interrupted = False
    # Frames side by side, one on each thread: OpenCV's own threads inside a
    # correction would only compete with the other frames (as in the tool).
    opencv_threads = cv2.getNumThreads()
    if (dask.config.get("num_workers", None) or os.cpu_count() or 1) > 1:
        cv2.setNumThreads(1)
    try:
        with bar, warnings.catch_warnings():
            # Local threads are what was asked for, even with a client about.
            warnings.filterwarnings("ignore", "Running on a single-machine scheduler", UserWarning)
            dask.compute(*tasks.values(), scheduler="threads")
    except KeyboardInterrupt:
        interrupted = True
        local.stop()  # a second Ctrl-C leaves at once
    finally:
        cv2.setNumThreads(opencv_threads)
    for index, record in local.records.items():
        records[index] = record
    return interrupted


def _run_distributed(client, tasks: Dict[int, Any], records: List, progress: bool) -> bool:
    import distributed

    futures = dict(zip(tasks, client.compute(list(tasks.values()))))
    interrupted = False
    try:
        if progress:
            # Dask's text bar writes to standard output; keep that for --json.
            with contextlib.redirect_stdout(sys.stderr):
                distributed.progress(list(futures.values()), multi=False, scheduler=client.scheduler.address)
        # Waits for every file; the records are read from the futures below.
        client.gather(list(futures.values()), errors="skip")
    except KeyboardInterrupt:
        interrupted = True
        # The files being corrected finish (a task cannot be stopped on a
        # worker anyway); the others are not started.
        running = {key for keys in client.processing().values() for key in keys}
        client.cancel([f for f in futures.values() if not f.done() and f.key not in running])
        # A second Ctrl-C leaves at once.
        client.gather([f for f in futures.values() if f.key in running], errors="skip")
    for index, future in futures.items():
        if future.status == "finished":
            records[index] = future.result()
        elif future.status == "error":
            # The worker itself failed (lost, killed): the task caught the rest.
            error = future.exception()
            records[index] = {"result": "failed", "reason": f"{type(error).__name__}: {error}"}
    return interrupted
