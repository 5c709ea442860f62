"""The view page's server: aiohttp on one address, a token on every request,
the frames named on the command line as the only files it reads, and the
output folder as the only one it writes to."""

from __future__ import annotations

import asyncio
import collections
import hmac
import json
import os
import re
import secrets
import socket
import sys
import threading
import time
import warnings
import webbrowser
from typing import Any, Callable, Dict, List, Optional, Set, Tuple, TypeVar, cast

import numpy as np
import numpy.typing as npt
from aiohttp import web
from aiohttp.typedefs import Handler

import kestimage
from kestimage import _core, batch
from kestimage._batch_files import _describe
from kestimage._profile import Profile

from . import _render

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
#: The largest request body: a profile of a few steps is a few kilobytes.
MAX_REQUEST_BYTES = 256 * 1024
#: Decoded frames kept for the next preview.
CACHED_FRAMES = 4
#: The most the frames of a flat-field estimate may hold together: fewer
#: frames are taken (spread as evenly) where 64 would hold more.
ESTIMATE_BYTES = 1 << 30
_PROFILE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,99}\.json")
_GAIN_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,99}\.tiff?")

_T = TypeVar("_T")


class Refused(Exception):
    """A request for something the page may not touch: 403 with the reason."""


class Viewer:
    """What the page may see and do: the frames of the inputs, the output
    folder, the token, and the frames and previews kept between requests."""

    def __init__(self, inputs: List[str], output: Optional[str], max_pixels: int = 120_000_000):
        self.inputs = list(inputs)
        self.token = secrets.token_urlsafe(18)
        self.max_pixels = max_pixels
        self._folders: List[str] = []
        self._files: Set[str] = set()
        for given in inputs:
            if not os.path.exists(given):
                raise OSError(f"{given}: no such file or folder")
            real = os.path.realpath(given)
            (self._folders.append(real) if os.path.isdir(real) else self._files.add(real))
        # A folder's link to a file outside it is not one of its frames.
        self.frames = [f for f in batch.image_files(inputs) if self._inside(f)]
        if not self.frames:
            raise ValueError("no image files in " + ", ".join(inputs))
        self.output = os.path.abspath(output) if output else None
        self.output_given = output  # as the user wrote it, for the page's command lines
        if self.output and os.path.exists(self.output) and not os.path.isdir(self.output):
            raise ValueError(f"-o {output}: exists and is not a folder")
        self._lock = threading.Lock()
        # Keyed by the real path, modification time and size: a rewritten file is read again.
        self._pixels: "collections.OrderedDict[Tuple[str, int, int], npt.NDArray[Any]]" = collections.OrderedDict()
        self._profiles: Dict[str, Profile] = {}
        self.job: Optional[Dict[str, Any]] = None

    # ---- what may be read and written

    def _inside(self, path: str) -> bool:
        real = os.path.realpath(path)
        return real in self._files or any(real.startswith(folder + os.sep) for folder in self._folders)

    def readable(self, path: str) -> str:
        """The path if the page may read it: one of the files given, or a file
        in one of the folders given (their subfolders too), once every link is
        resolved; Refused otherwise."""
        if not isinstance(path, str) or not path or "\0" in path:
            raise Refused("no path given")
        if ".." in re.split(r"[\\/]", path):
            raise Refused(f"{path}: '..' is not taken")
        if self._inside(path):
            return path
        raise Refused(f"{path}: outside the folders and files the page was started with")

    def output_path(self, name: str, pattern: "re.Pattern[str]" = _PROFILE_NAME, ending: str = ".json") -> str:
        """A file of the output folder named by the page: a plain name."""
        if not self.output:
            raise Refused("no output folder: start the page with -o OUTPUT")
        if not isinstance(name, str) or not pattern.fullmatch(name):
            raise Refused(f"{name!r}: give a plain file name ending in {ending} (letters, digits, . _ -)")
        return os.path.join(self.output, name)

    def allow(self, path: str) -> None:
        """A file the page wrote (an estimated gain map) becomes one it may
        read, as a step's resource."""
        with self._lock:
            self._files.add(os.path.realpath(path))

    # ---- frames and profiles

    def pixels(self, path: str) -> npt.NDArray[Any]:
        """A frame as its file holds it, decoded once and kept for a while."""
        self.readable(path)
        stat = os.stat(path)
        key = (os.path.realpath(path), stat.st_mtime_ns, stat.st_size)
        with self._lock:
            if key in self._pixels:
                self._pixels.move_to_end(key)
                return self._pixels[key]
        frame = batch.read_image(path)
        if frame.shape[0] * frame.shape[1] > self.max_pixels:
            raise batch.ImageFileError(
                path, f"{frame.shape[1]} x {frame.shape[0]} is larger than the page takes "
                f"({self.max_pixels / 1e6:g} megapixels; --max-megapixels)"
            )  # fmt: skip
        frame.setflags(write=False)
        with self._lock:
            self._pixels[key] = frame
            while len(self._pixels) > CACHED_FRAMES:
                self._pixels.popitem(last=False)
        return frame

    def profile(self, steps: Any) -> Profile:
        """The page's steps as a checked profile (resources read once)."""
        if not isinstance(steps, list) or not steps:
            raise ValueError("steps: a list of at least one step")
        for step in steps:
            if isinstance(step, dict) and isinstance(step.get("resources"), dict):
                for path in step["resources"].values():
                    self.readable(path)
        text = json.dumps({"kestimage_profile": 1, "steps": steps}, sort_keys=True)
        with self._lock:
            if text in self._profiles:
                return self._profiles[text]
        checked = _core.parse_profile(text, os.getcwd(), "the page's profile")
        made = Profile(checked)
        with self._lock:
            self._profiles[text] = made
            if len(self._profiles) > 32:
                self._profiles.pop(next(iter(self._profiles)))
        return made


# ---------------------------------------------------------------------------
# Requests


def _finite(value: Any) -> Any:
    """JSON has no infinity (an open range's top): null stands for it."""
    if isinstance(value, float) and not np.isfinite(value):
        return None
    if isinstance(value, dict):
        return {key: _finite(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(item) for item in value]
    return value


def _reply(data: Dict[str, Any], status: int = 200) -> web.Response:
    return web.json_response(_finite(data), status=status, dumps=lambda value: json.dumps(value, allow_nan=False))


def _png(data: bytes) -> web.Response:
    return web.Response(body=data, content_type="image/png", headers={"Cache-Control": "no-store"})


async def _json_body(request: web.Request) -> Dict[str, Any]:
    try:
        body = await request.json()
    except (json.JSONDecodeError, UnicodeDecodeError):
        raise web.HTTPBadRequest(text="the body is not JSON")
    if not isinstance(body, dict):
        raise web.HTTPBadRequest(text="the body is a JSON object")
    return body


def _in_thread(function: Callable[..., _T], *args: Any) -> "asyncio.Future[_T]":
    return asyncio.get_running_loop().run_in_executor(None, function, *args)


def make_app(viewer: Viewer) -> web.Application:
    @web.middleware
    async def guard(request: web.Request, handler: Handler) -> web.StreamResponse:
        given = request.query.get("token") or request.headers.get("X-Kest-Token") or ""
        if not hmac.compare_digest(given.encode(), viewer.token.encode()):
            return web.Response(status=403, text="refused: this address needs the token the page was started with")
        try:
            return await handler(request)
        except Refused as refused:
            return _reply({"error": str(refused)}, 403)

    async def index(request: web.Request) -> web.Response:
        # The page's own files are asked for with the token too.
        with open(os.path.join(STATIC, "index.html"), encoding="utf-8") as file:
            page = file.read().replace("{{token}}", viewer.token)
        return web.Response(text=page, content_type="text/html", headers={"Cache-Control": "no-store"})

    async def static(request: web.Request) -> web.FileResponse:
        name = request.match_info["name"]
        path = os.path.join(STATIC, name)
        if "/" in name or name.startswith(".") or not os.path.isfile(path):
            raise web.HTTPNotFound()
        return web.FileResponse(path)

    async def state(request: web.Request) -> web.Response:
        names = [os.path.relpath(f) if not os.path.isabs(f) else f for f in viewer.frames]
        return _reply({
            "operations": kestimage.operations(),
            "frames": [{"path": path, "name": os.path.basename(path), "shown": shown}
                       for path, shown in zip(viewer.frames, names)],
            "inputs": viewer.inputs,
            "output": viewer.output_given,
            "version": getattr(kestimage, "__version__", ""),
        })  # fmt: skip

    async def thumbnail(request: web.Request) -> web.Response:
        path = viewer.readable(request.query.get("path", ""))
        try:
            data = await _in_thread(lambda: _render.thumbnail(viewer.pixels(path)))
        except (OSError, ValueError) as error:
            return _reply({"error": getattr(error, "reason", None) or str(error)}, 422)
        return _png(data)

    async def frame(request: web.Request) -> web.Response:
        path = viewer.readable(request.query.get("path", ""))
        width = _width(request.query.get("width", "0"))
        try:
            data = await _in_thread(lambda: _render.picture(viewer.pixels(path), width))
        except (OSError, ValueError) as error:
            return _reply({"error": getattr(error, "reason", None) or str(error)}, 422)
        return _png(data)

    async def preview(request: web.Request) -> web.Response:
        body = await _json_body(request)
        path = viewer.readable(body.get("path", ""))
        width = _width(body.get("width", 0))
        started = time.perf_counter()
        try:
            profile = viewer.profile(body.get("steps"))
        except (OSError, ValueError) as error:
            return _reply({"error": getattr(error, "reason", None) or str(error), "where": "profile"}, 422)

        def work() -> Dict[str, Any]:
            pixels = viewer.pixels(path)
            return _render.preview(pixels, profile, path, width)

        try:
            shown = await _in_thread(work)
        except kestimage.CorrectionError as error:
            return _reply({"error": str(error), "where": "correction"})
        except (OSError, ValueError) as error:
            return _reply({"error": getattr(error, "reason", None) or str(error), "where": "frame"}, 422)
        shown["server_ms"] = round((time.perf_counter() - started) * 1000, 1)
        return _reply(shown)

    async def save_profile(request: web.Request) -> web.Response:
        body = await _json_body(request)
        target = viewer.output_path(body.get("name", "profile.json"))
        try:
            profile = viewer.profile(body.get("steps"))
        except (OSError, ValueError) as error:
            return _reply({"error": getattr(error, "reason", None) or str(error)}, 422)
        if os.path.exists(target) and not body.get("force"):
            return _reply({"exists": target})
        assert viewer.output is not None  # output_path refused a page without one
        os.makedirs(viewer.output, exist_ok=True)
        text = json.dumps(_portable(profile.as_dict(), viewer.output), indent=2) + "\n"
        _write_text(target, text)
        return _reply({"saved": target, "profile": json.loads(text)})

    async def apply(request: web.Request) -> web.Response:
        body = await _json_body(request)
        if not viewer.output:
            raise Refused("no output folder: start the page with -o OUTPUT")
        try:
            profile = viewer.profile(body.get("steps"))
        except (OSError, ValueError) as error:
            return _reply({"error": getattr(error, "reason", None) or str(error)}, 422)
        with viewer._lock:
            if viewer.job and not viewer.job.get("summary"):
                return _reply({"error": "a run is in progress"}, 409)
            existing = [f for f in viewer.frames if os.path.lexists(os.path.join(viewer.output, os.path.basename(f)))]
            if existing and not body.get("force"):
                return _reply({"exists": [os.path.basename(f) for f in existing]})
            viewer.job = {"total": len(viewer.frames), "finished": 0, "summary": None, "started": time.time()}
            job = viewer.job
        threading.Thread(target=_run_all, args=(viewer, profile, bool(body.get("force")), job), daemon=True).start()
        return _reply({"started": True, "total": job["total"]})

    async def estimate(request: web.Request) -> web.Response:
        body = await _json_body(request)
        target = None
        if body.get("save"):
            target = viewer.output_path(body.get("name", "gain.tiff"), _GAIN_NAME, ".tif or .tiff")
        try:
            found = await _in_thread(_estimate, viewer, bool(body.get("estimate_dark")))
        except (OSError, ValueError) as error:
            return _reply({"error": getattr(error, "reason", None) or str(error)}, 422)
        estimate, used, left_out, caught = found
        reply: Dict[str, Any] = {
            "gain": _render.gain_picture(estimate.gain),
            "frames": len(used),
            "of": len(viewer.frames),
            "left_out": left_out,
            "explained": estimate.explained,
            "dark": estimate.dark_source,
            "offset": float(estimate.dark.mean()) if estimate.dark_source == "estimated" else None,
            "brightness": [float(estimate.brightness.min()), float(estimate.brightness.max())],
            "warnings": caught,
        }
        if target is None:
            return _reply(reply)
        assert viewer.output is not None  # output_path refused a page without one
        os.makedirs(viewer.output, exist_ok=True)
        path = target
        try:
            sidecar = await _in_thread(
                lambda: batch.save_estimate(path, estimate, files=used, force=bool(body.get("force")))
            )
        except FileExistsError:
            return _reply({**reply, "exists": target})
        except (OSError, ValueError) as error:
            return _reply({**reply, "error": getattr(error, "reason", None) or str(error)}, 422)
        viewer.allow(target)
        reply["saved"] = target
        dark_file = sidecar.get("estimate", {}).get("dark_file")
        if dark_file:
            reply["saved_dark"] = os.path.join(viewer.output, dark_file)
            viewer.allow(reply["saved_dark"])
        return _reply(reply)

    async def progress(request: web.Request) -> web.Response:
        with viewer._lock:
            job = dict(viewer.job) if viewer.job else None
        return _reply({"job": job})

    app = web.Application(middlewares=[guard], client_max_size=MAX_REQUEST_BYTES)
    app.add_routes([
        web.get("/", index),
        web.get("/static/{name}", static),
        web.get("/api/state", state),
        web.get("/api/thumbnail", thumbnail),
        web.get("/api/frame", frame),
        web.post("/api/preview", preview),
        web.post("/api/profile", save_profile),
        web.post("/api/apply", apply),
        web.get("/api/apply", progress),
        web.post("/api/estimate", estimate),
    ])  # fmt: skip
    return app


def _estimate(
    viewer: Viewer, estimate_dark: bool
) -> Tuple[kestimage.FlatFieldEstimate, List[str], Dict[str, str], List[str]]:
    """The flat field of the page's frames, as ``kestimage calibrate
    --estimate`` fits it: at most batch.SAMPLE_FRAMES of them, and no more
    than ESTIMATE_BYTES hold (judged by the first frame that can be read),
    spread evenly; frames that cannot be read, or differ in size or type from
    the first that can, are left out and named. (estimate, frames used, left
    out with why, the estimate's warnings)."""
    left_out: Dict[str, str] = {}

    def read(path: str) -> Optional[npt.NDArray[Any]]:
        try:
            return viewer.pixels(path)
        except (OSError, ValueError) as error:
            left_out[os.path.basename(path)] = getattr(error, "reason", None) or str(error)
            return None

    first = next((f for f in map(read, viewer.frames) if f is not None), None)
    most = batch.SAMPLE_FRAMES if first is None else max(2, min(batch.SAMPLE_FRAMES, ESTIMATE_BYTES // first.nbytes))
    left_out.clear()
    used: List[str] = []
    frames: List[npt.NDArray[Any]] = []
    for index in batch.evenly_sampled(len(viewer.frames), most):
        path = viewer.frames[index]
        frame = read(path)
        if frame is None:
            continue
        if frames and (frame.shape != frames[0].shape or frame.dtype != frames[0].dtype):
            left_out[os.path.basename(path)] = (
                f"{_describe(frame.shape, frame.dtype)}, not {_describe(frames[0].shape, frames[0].dtype)} "
                f"as {os.path.basename(used[0])}"
            )
            continue
        frames.append(frame)
        used.append(path)
    if len(frames) < 2:
        raise ValueError(
            "a flat field from ordinary frames needs two frames of one size or more (five or more for a good one); "
            "for one frame, the flatfield operation estimates it from the frame itself"
        )
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", kestimage.EstimateWarning)
        estimate = kestimage.estimate_flat_field(frames, estimate_dark=estimate_dark)
    return estimate, used, left_out, [str(w.message) for w in caught if issubclass(w.category, kestimage.EstimateWarning)]


def _width(value: Any) -> int:
    try:
        width = int(value)
    except (TypeError, ValueError):
        raise web.HTTPBadRequest(text="width: a whole number of pixels (0 for the full frame)")
    if not 0 <= width <= 16384:
        raise web.HTTPBadRequest(text="width: 0 (the full frame) to 16384")
    return width


def _portable(profile: Dict[str, Any], folder: str) -> Dict[str, Any]:
    """Resource paths relative to the profile's folder where they can be."""
    for step in profile["steps"]:
        for name, path in step.get("resources", {}).items():
            step["resources"][name] = os.path.relpath(os.path.abspath(path), folder)
    return profile


def _write_text(target: str, text: str) -> None:
    # As the front end writes: a temporary file beside it, renamed into place.
    temporary = os.path.join(os.path.dirname(target), f".{os.path.basename(target)}.{secrets.token_hex(4)}.tmp")
    with open(temporary, "w") as file:
        file.write(text)
    os.replace(temporary, target)


def _run_all(viewer: Viewer, profile: Profile, force: bool, job: Dict[str, Any]) -> None:
    """The profile on every frame through the batch runner; the job counts
    the files as they end, then holds the summary."""
    from dask.callbacks import Callback

    def finished(key: Any, result: Any, dsk: Any, state: Any, worker: Any) -> None:
        if isinstance(result, dict) and "result" in result:
            with viewer._lock:
                job["finished"] += 1

    try:
        with Callback(posttask=finished):
            # apply starts a run only when the page has an output folder; batch.run
            # takes a Profile as its operation, which its annotation does not say yet.
            summary = batch.run(viewer.frames, cast(str, viewer.output), cast(Any, profile), force=force)
        outcome = {
            **summary.as_dict(),
            "failed_files": summary.failed,
            "skipped_files": summary.skipped,
            "written": [r["output"] for r in summary.records if r["result"] == "done"],
        }
    except Exception as error:  # the page says it; the server goes on
        outcome = {"error": f"{type(error).__name__}: {error}"}
    with viewer._lock:
        job["finished"] = job["total"] if "error" not in outcome else job["finished"]
        job["summary"] = outcome


def _browser_available() -> bool:
    if sys.platform.startswith("linux") and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return False
    try:
        webbrowser.get()
    except webbrowser.Error:
        return False
    return True


def serve(viewer: Viewer, host: str, port: int, open_browser: bool = True) -> int:
    """Serves the page until Ctrl-C; prints its address (with the token)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
    except OSError as error:
        print(f"error: cannot listen on {host}:{port} ({error.strerror or error})", file=sys.stderr)
        return 2
    sock.listen(64)
    bound = sock.getsockname()[1]
    shown = f"[{host}]" if family == socket.AF_INET6 else host
    url = f"http://{shown}:{bound}/?token={viewer.token}"
    print(f"kestimage view: {len(viewer.frames)} frames at {url}", flush=True)
    print("(the token in the address is the page's key: share it with no one; Ctrl-C stops)", file=sys.stderr, flush=True)

    async def run() -> None:
        runner = web.AppRunner(make_app(viewer), access_log=None)
        await runner.setup()
        await web.SockSite(runner, sock).start()
        if open_browser and _browser_available():
            threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()
        try:
            await asyncio.Event().wait()
        finally:
            await runner.cleanup()

    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass
    return 0
