"""The scheduling of a batch: the Dask graph of frames, the local or
distributed run of files, progress, and the summary."""

from __future__ import annotations

import contextlib
import dataclasses
import os
import sys
import threading
import time
import warnings
from typing import Any, Dict, List, Optional, Set, Tuple

import numpy as np
import numpy.typing as npt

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

from ._batch_files import ImageFileError, _check_writing, _process_file, _read_like, image_files, read_image
from ._batch_operations import _check_operation, _correct_frame, _operation_name


class BatchInterrupted(KeyboardInterrupt):
    """Ctrl-C during :func:`run`: ``summary`` holds what was done by then."""

    def __init__(self, summary: "Summary"):
        super().__init__("batch interrupted")
        self.summary = summary


def _correct_block(block: npt.NDArray[Any], operation: str, **options: Any) -> npt.NDArray[Any]:
    # One frame per block: the block is 1 x H x W (x C).
    corrected, _ = _correct_frame(block[0], operation, options)
    stacked: npt.NDArray[Any] = corrected[np.newaxis]
    return stacked


def _graph_value(value: Any) -> Any:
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


def _frame_stack(frames: Any) -> "da.Array":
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


def _read_stack(paths: List[str]) -> "da.Array":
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


def correct(frames: Any, operation: str, **options: Any) -> "da.Array":
    """The frames corrected one by one, as a lazy Dask array.

    ``frames`` is a Dask array of frames (N x H x W x C, or N x H x W for grey
    ones) with one frame per chunk, a numpy array of frames, or a list of
    image file paths (read as :func:`read_image` reads them, every file of
    the first one's size and type). A Dask array chunked otherwise is rechunked once, with a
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
# Files in, files out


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
    #: On a cluster: the workers that left during the batch (their frames
    #: were run again elsewhere); None for local threads.
    workers_lost: Optional[int] = None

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
        summary = {
            "summary": True, "operation": self.operation, "total": len(self.records), **counts,
            "interrupted": self.interrupted, "seconds": round(self.seconds, 3),
        }  # fmt: skip
        if self.workers_lost is not None:
            summary["workers_lost"] = self.workers_lost
        return summary


def _client_of(scheduler: Any) -> Tuple[Any, bool]:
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


def _check_workers(client: Any, timeout: float) -> Set[str]:
    """Waits for the cluster's workers ("waiting for workers" on standard
    error while there are none, at most ``timeout`` seconds), then has each
    import kestimage and report its version: a worker that cannot, or has
    another version, stops the batch before any frame is sent, named with
    its error. Returns the workers' addresses."""
    started = time.monotonic()
    said = False
    while not client.scheduler_info().get("workers"):
        if time.monotonic() - started > timeout:
            raise RuntimeError(
                f"no workers joined the scheduler {client.scheduler.address} in {timeout:g} s "
                "(start some with: dask worker ADDRESS; or give a longer worker_timeout)"
            )
        if not said:
            print(f"waiting for workers at {client.scheduler.address} ...", file=sys.stderr, flush=True)
            said = True
        time.sleep(0.2)

    def probe() -> Tuple[str, str]:  # nested: sent by value, so that a worker without kestimage runs it too
        try:
            import kestimage._core as core

            return "ok", core.__version__
        except Exception as error:  # any failure to import is the answer
            return "error", f"{type(error).__name__}: {error}"

    from . import _core

    try:
        answers = client.run(probe, wait=True)
    except Exception as error:
        raise RuntimeError(f"the cluster's workers could not be asked for their kestimage ({error})") from None
    for worker, (state, detail) in sorted(answers.items()):
        if state != "ok":
            raise RuntimeError(f"worker {worker} cannot import kestimage ({detail}); nothing was sent")
        if detail != _core.__version__:
            raise RuntimeError(
                f"worker {worker} has kestimage {detail}, this batch {_core.__version__}; nothing was sent"
            )
    return set(answers)


class _LocalFiles:
    """What the local threads' tasks have started and finished, so that
    Ctrl-C can let the files in progress finish and start no new one."""

    def __init__(self) -> None:
        self.changed = threading.Condition()
        self.running: set[int] = set()
        self.records: Dict[int, Dict[str, Any]] = {}
        self.stopped = False

    def process(self, index: int, *args: Any) -> Optional[Dict[str, Any]]:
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


def _plan(files: List[str], output_dir: str, force: bool) -> List[Tuple[str, str, Optional[str], str]]:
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
    inputs: Any,
    output_dir: "str | os.PathLike[str]",
    operation: str,
    *,
    scheduler: Any = None,
    force: bool = False,
    progress: bool = False,
    worker_timeout: float = 60.0,
    quality: Optional[int] = None,
    compression: Optional[int] = None,
    **options: Any,
) -> Summary:
    """Corrects image files into ``output_dir``, one Dask task per file.

    ``inputs``: image files and folders (their image files, not recursing).
    Each output keeps its input's name and format. An input is never
    overwritten (an output that is one of the inputs is refused), an existing
    output is skipped unless ``force``, and every output is written to a
    temporary file beside it and renamed into place, so no half-written file
    is left. Frames come back in their file's form, as the kestimage tool
    gives them back: a grey frame given to balance or background is corrected
    as colour and written back grey, and flatfield corrects it with the green
    gains of its map; an alpha channel is kept as it was; 16-bit and float32
    frames are corrected at their depth where the operation takes it (its
    ``depths``; ``flatfield`` and ``apply_gain`` work on 16-bit samples
    themselves) and otherwise go through the 8-bit correction scaled (16-bit
    ones by their own range, floats from 0 .. 1), with a UserWarning, and are
    written back at their depth. A multi-page TIFF has every page corrected
    and is written back as one, or is refused by name where its pages cannot
    go (an output format of one frame, ``spectrum``).

    ``scheduler``: ``None`` runs on Dask's local threads (the number of cores,
    or ``dask.config.set(num_workers=N)``); a ``distributed.Client``, or a
    scheduler's address such as ``"tcp://host:8786"``, runs on that cluster,
    whose workers must see the inputs and ``output_dir`` under the same paths.
    ``progress`` shows Dask's progress bar on standard error. The options go
    to the correction, as in :func:`correct`. ``operation`` may also be a
    profile (a :class:`kestimage.Profile`, or its JSON as a dict), whose
    steps run on each frame in order, as ``kestimage run --profile`` runs them.
    Before any frame is sent, the
    workers are waited for (at most ``worker_timeout`` seconds, saying so on
    standard error) and each must import kestimage of this version, or the
    batch stops naming the worker. A frame run again after its worker was
    lost counts as done when this batch wrote its output; the summary's
    ``workers_lost`` counts such workers.

    Each output keeps its input's metadata where its format holds it (ICC
    profile, resolution, EXIF with the orientation reset where reading turned
    the frame upright, XMP, description, PNG text); what it cannot hold is in
    the record's warnings. ``quality``: JPEG outputs', 1 to 100 (default: each
    input JPEG's own, estimated from its quantisation tables, else 95);
    ``compression``: PNG outputs' zlib level, 0 to 9 (default 1).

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
    if not isinstance(operation, str) and not hasattr(operation, "_run_frame"):
        from ._profile import load_profile

        operation = load_profile(operation)
    if "rgb" in options:
        # A file's pixels come in its own order, which the reading knows.
        raise ValueError("rgb: files are read in their own order (blue, green, red); rgb is for arrays")
    _check_operation(operation, options)
    _check_writing(quality, compression)
    writing = {"quality": quality, "compression": compression}
    name = _operation_name(operation)
    started = time.perf_counter()
    files = image_files(inputs)
    if not files:
        raise ValueError("inputs: no image files")
    output_dir = os.fspath(output_dir)
    # Reach the cluster first: nothing is made when it cannot be reached.
    client, own_client = _client_of(scheduler)
    workers: Set[str] = set()
    try:
        if client is not None:
            workers = _check_workers(client, worker_timeout)
        try:
            os.makedirs(output_dir, exist_ok=True)
        except OSError as error:
            raise ImageFileError(output_dir, f"cannot make the output folder ({error.strerror or error})") from None

        plans = _plan(files, output_dir, force)
        records: List[Optional[Dict[str, Any]]] = [None] * len(plans)
        for index, (source, target, reason, result) in enumerate(plans):
            if reason is not None:
                records[index] = {
                    "input": source, "output": target, "operation": name,
                    "result": result, "reason": reason, "ms": 0.0,
                }  # fmt: skip

        if client is not None and hasattr(operation, "_run_frame"):
            # A profile holds its gain maps: sent once to each worker, not with every task.
            operation = client.scatter(operation, broadcast=True, hash=False)
        shared = {}
        for key, value in options.items():
            if client is not None and isinstance(value, np.ndarray):
                # Sent once to each worker, not inside the graph.
                shared[key] = client.scatter(value, broadcast=True, hash=True)
            else:
                shared[key] = _graph_value(value)
        local = _LocalFiles() if client is None else None
        tasks = {}
        for index, (source, target, reason, _) in enumerate(plans):
            if reason is None:
                # Absolute paths: the workers' folder is not this one's.
                # fresh: the output is not there yet (force or not), so one found
                # when the task runs again after a lost worker is this batch's.
                fresh = not os.path.lexists(target)
                arguments = (os.path.abspath(source), os.path.abspath(target), (source, target), operation, shared, force, fresh, writing)
                if local is None:
                    tasks[index] = dask.delayed(_process_file, pure=False)(*arguments)
                else:
                    tasks[index] = dask.delayed(local.process, pure=False)(index, *arguments)
        workers_lost = None
        if local is not None:
            interrupted = _run_local(local, tasks, records, progress)
        else:
            interrupted = _run_distributed(client, tasks, records, progress)
            workers_lost = len(workers - set(client.scheduler_info().get("workers", {})))
    finally:
        if own_client:
            client.close()

    finished: List[Dict[str, Any]] = []
    for index, record in enumerate(records):
        source, target, _, _ = plans[index]
        if record is None:
            record = {"result": "not_started", "reason": "not started: the batch was interrupted"}
        finished.append({"input": source, "output": target, "operation": name, **record})
    summary = Summary(name, tuple(finished), time.perf_counter() - started, interrupted, workers_lost)
    if interrupted:
        raise BatchInterrupted(summary)
    return summary


def _run_local(
    local: _LocalFiles, tasks: Dict[int, Any], records: List[Optional[Dict[str, Any]]], progress: bool
) -> bool:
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


def _run_distributed(
    client: Any, tasks: Dict[int, Any], records: List[Optional[Dict[str, Any]]], progress: bool
) -> bool:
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
