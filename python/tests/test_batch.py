"""kestimage.batch: corrections, calibration and file batches on Dask.

Every result is checked against the per-frame calls of the package on the
same pixels, bit for bit, on the threaded scheduler and on a LocalCluster of
two worker processes on the loopback interface.
"""

import doctest
import json
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import kestimage  # noqa: E402
from kestimage import batch  # noqa: E402

# Where the workers and the command line find the package.
PACKAGE_PATH = os.path.dirname(os.path.dirname(os.path.abspath(kestimage.__file__)))


def _environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [PACKAGE_PATH, env.get("PYTHONPATH")]))
    return env


def scene(seed, height=300, width=280, channels=3):
    """A small stained-slide-like frame: a bright, unevenly lit field with a
    colour cast, darker cells and noise; different for every seed."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    r2 = ((x - width / 2) / width) ** 2 + ((y - height / 2) / height) ** 2
    light = 1.0 - 0.8 * r2
    field = np.empty((height, width, 3))
    for c, level in enumerate((235.0, 215.0, 195.0)):
        field[..., c] = level * light
    for _ in range(12):
        cy, cx, radius = rng.uniform(0, height), rng.uniform(0, width), rng.uniform(8, 24)
        cell = ((y - cy) ** 2 + (x - cx) ** 2) < radius**2
        field[cell] *= rng.uniform(0.35, 0.7, 3)
    field += rng.normal(0, 3, field.shape)
    frame = np.clip(np.rint(field), 0, 255).astype(np.uint8)
    if channels == 1:
        return cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    if channels == 4:
        alpha = rng.integers(0, 256, (height, width, 1), dtype=np.uint8)
        return np.concatenate([frame, alpha], axis=2)
    return frame


@pytest.fixture(scope="module")
def frames():
    return np.stack([scene(seed) for seed in range(4)])


@pytest.fixture(scope="module")
def gain_and_dark():
    flat = scene(100)
    dark = np.random.default_rng(7).integers(0, 6, flat.shape, dtype=np.uint8)
    return kestimage.two_point_gain(flat), dark


def per_frame(operation, frame, **options):
    """The plain call of the package that each task makes on one frame."""
    if operation == "balance":
        return kestimage.white_balance(frame, **options).apply(frame, **options)
    if operation == "background":
        return kestimage.correct_background(frame, **options)
    if operation == "flatfield":
        return kestimage.apply_gain(frame, kestimage.flat_field_gain(frame, **options))
    if operation == "smooth":
        return kestimage.smooth(frame, **options)
    if operation == "denoise":
        return kestimage.denoise(frame, **options)
    if operation == "apply_gain":
        return kestimage.apply_gain(frame, **options)
    raise AssertionError(operation)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """Two worker processes on 127.0.0.1, for the whole module."""
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = _environment()["PYTHONPATH"]  # inherited by the workers
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            local = distributed.LocalCluster(
                n_workers=2,
                threads_per_worker=2,
                processes=True,
                host="127.0.0.1",
                dashboard_address=":0",
                local_directory=str(tmp_path_factory.mktemp("dask-workers")),
            )
        with local, distributed.Client(local, set_as_default=False) as client:
            yield client
    finally:
        if saved is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = saved


@pytest.fixture(params=["threads", "cluster"])
def compute(request):
    """Computes a Dask collection on the threaded scheduler or the cluster."""
    if request.param == "threads":
        return lambda collection: collection.compute(scheduler="threads")
    client = request.getfixturevalue("cluster")
    return lambda collection: client.compute(collection).result()


def test_examples():
    result = doctest.testmod(batch, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0


# ---------------------------------------------------------------------------
# correct


CORRECTIONS = [
    ("balance", {}),
    ("balance", {"rgb": True}),
    ("background", {}),
    ("background", {"background": 235, "keep_colour": True}),
    ("flatfield", {}),
    ("flatfield", {"max_gain": 1.5, "mode": "grey"}),
    ("smooth", {}),
    ("denoise", {}),
    ("apply_gain", {"gain": "gain"}),
    ("apply_gain", {"gain": "gain", "dark": "dark"}),
]


@pytest.mark.parametrize("operation, options", CORRECTIONS, ids=lambda c: c if isinstance(c, str) else "-".join(c))
def test_correct_equals_the_per_frame_call(compute, frames, gain_and_dark, operation, options):
    named = {"gain": gain_and_dark[0], "dark": gain_and_dark[1]}
    options = {name: named.get(value, value) for name, value in options.items()}
    corrected = batch.correct(da.from_array(frames, chunks=(1, -1, -1, -1)), operation, **options)
    assert corrected.shape == frames.shape and corrected.dtype == frames.dtype
    result = compute(corrected)
    for index, frame in enumerate(frames):
        expected = per_frame(operation, frame, **options)
        assert np.array_equal(result[index], expected), f"frame {index}"


def test_correct_keeps_the_depth_of_16_bit_frames(compute, gain_and_dark):
    frames = np.stack([scene(seed).astype(np.uint16) * 257 + seed for seed in range(3)])
    corrected = compute(batch.correct(frames, "apply_gain", gain=gain_and_dark[0]))
    assert corrected.dtype == np.uint16
    for frame, result in zip(frames, corrected):
        assert np.array_equal(result, kestimage.apply_gain(frame, gain_and_dark[0]))


@pytest.mark.parametrize("chunks", [(2, -1, -1, -1), (1, 100, -1, -1), (4, 150, 140, 1)])
def test_correct_rechunks_other_chunkings_once_with_a_warning(frames, chunks):
    stack = da.from_array(frames, chunks=chunks)
    with pytest.warns(da.core.PerformanceWarning, match="one frame per chunk"):
        corrected = batch.correct(stack, "denoise")
    assert corrected.chunks == ((1,) * len(frames), (300,), (280,), (3,))
    result = corrected.compute(scheduler="threads")
    assert all(np.array_equal(r, kestimage.denoise(f)) for r, f in zip(result, frames))


def test_correct_takes_grey_frames(frames):
    grey = np.stack([cv2.cvtColor(f, cv2.COLOR_BGR2GRAY) for f in frames])
    result = batch.correct(da.from_array(grey, chunks=(1, -1, -1)), "smooth").compute(scheduler="threads")
    assert all(np.array_equal(r, kestimage.smooth(f)) for r, f in zip(result, grey))


def test_correct_reads_files(tmp_path, frames):
    paths = []
    for index, frame in enumerate(frames):
        paths.append(str(tmp_path / f"{index}.png"))
        cv2.imwrite(paths[-1], frame)
    result = batch.correct(paths, "smooth").compute(scheduler="threads")
    assert all(np.array_equal(r, kestimage.smooth(f)) for r, f in zip(result, frames))

    cv2.imwrite(paths[2], frames[2][:200])
    with pytest.raises(batch.ImageFileError, match=r"2\.png: 280 x 200, 3 channels, uint8, but the batch's"):
        batch.correct(paths, "smooth").compute(scheduler="threads")


@pytest.mark.parametrize(
    "operation, options, error, message",
    [
        ("sharpen", {}, ValueError, "operation: 'sharpen' is not one of balance"),
        ("smooth", {"inplace": True}, ValueError, "inplace: a batch writes every result to an array of its own"),
        ("flatfield", {"out": None}, ValueError, "out: a batch writes every result"),
        ("apply_gain", {}, ValueError, "gain: apply_gain needs the gain map"),
        ("denoise", {"strength": 3}, ValueError, "denoise takes no option strength"),
    ],
)
def test_correct_refuses_before_making_a_task(frames, operation, options, error, message):
    with pytest.raises(error, match=message):
        batch.correct(frames, operation, **options)


def test_correct_refuses_arrays_that_are_not_frames(frames):
    with pytest.raises(ValueError, match="not 5 dimensions"):
        batch.correct(frames[np.newaxis], "smooth")
    with pytest.raises(TypeError, match="not one path"):
        batch.correct("frame.png", "smooth")


def test_a_frame_the_correction_refuses_raises_its_error(frames):
    stack = np.concatenate([frames[:2], np.zeros_like(frames[:1])])
    with pytest.raises(kestimage.CorrectionError):
        batch.correct(stack, "balance").compute(scheduler="threads")


# ---------------------------------------------------------------------------
# calibrate


def _stacks(dtype, channels, count, seed, level):
    """Frames that differ by one level here and there, so that the master's
    rounding of a half (an odd sum of two) shows in the map."""
    rng = np.random.default_rng(seed)
    base = np.stack([scene(seed + i, 64, 48, channels) for i in range(count)]).astype(np.float64)
    scale = 257.0 if dtype == np.uint16 else 1.0
    frames = np.rint(base * scale * level) + rng.integers(0, 2, base.shape)
    return np.clip(frames, 0, np.iinfo(dtype).max).astype(dtype)


CALIBRATIONS = [  # dtype, channels, flats, darks
    (np.uint8, 3, 1, 0),
    (np.uint8, 3, 2, 2),
    (np.uint8, 3, 6, 3),
    (np.uint16, 3, 4, 2),
    (np.uint8, 1, 3, 0),
    (np.uint16, 1, 2, 1),
    (np.uint8, 4, 2, 1),
]


def _tool():
    tool = os.environ.get("KEST_TOOL")
    if not tool or not os.access(tool, os.X_OK):
        pytest.skip("the kestimage tool is not built (KEST_TOOL)")
    listing = subprocess.run([tool, "--help"], capture_output=True, text=True).stdout
    if not any(line.split()[:1] == ["calibrate"] for line in listing.splitlines()):
        pytest.skip("this kestimage tool has no calibrate subcommand")
    return tool


@pytest.mark.parametrize("dtype, channels, flats, darks", CALIBRATIONS)
def test_calibrate_equals_the_tools_map(tmp_path, dtype, channels, flats, darks):
    tool = _tool()
    flat_frames = _stacks(dtype, channels, flats, 10, 0.9)
    dark_frames = _stacks(dtype, channels, darks, 50, 0.05) if darks else None
    names = {"flat": [], "dark": []}
    for kind, stack in (("flat", flat_frames), ("dark", dark_frames)):
        for index, frame in enumerate([] if stack is None else stack):
            names[kind].append(str(tmp_path / f"{kind}{index}.tif"))
            assert cv2.imwrite(names[kind][-1], frame)
    command = [tool, "calibrate", "--flat", *names["flat"], "-o", str(tmp_path / "gain.tiff")]
    if darks:
        command[3 + flats : 3 + flats] = ["--dark", *names["dark"]]
    subprocess.run(command, check=True, capture_output=True)
    expected = cv2.imread(str(tmp_path / "gain.tiff"), cv2.IMREAD_UNCHANGED)

    from_arrays = batch.calibrate(flat_frames, dark_frames).compute(scheduler="threads")
    from_files = batch.calibrate(names["flat"], names["dark"] or None).compute(scheduler="threads")
    assert from_arrays.dtype == np.float32 and from_arrays.shape == expected.shape
    assert np.array_equal(from_arrays.view(np.uint32), expected.view(np.uint32))
    assert np.array_equal(from_files.view(np.uint32), expected.view(np.uint32))


def test_calibrate_of_one_flat_is_the_two_point_gain_map(compute):
    flat = scene(3)
    gain = compute(batch.calibrate(flat[np.newaxis]))
    assert np.array_equal(gain.view(np.uint32), kestimage.two_point_gain(flat).view(np.uint32))


def test_calibrate_does_not_depend_on_the_reduction_tree(compute):
    flats = _stacks(np.uint16, 3, 7, 20, 0.9)
    darks = _stacks(np.uint16, 3, 3, 30, 0.05)
    one_per_chunk = batch.calibrate(flats, darks).compute(scheduler="sync")
    chunked = batch.calibrate(da.from_array(flats, chunks=(3, 20, 48, 3)), da.from_array(darks, chunks=(2, 64, 20, 3)))
    assert np.array_equal(compute(chunked).view(np.uint32), one_per_chunk.view(np.uint32))


def test_calibrate_leaves_alpha_out_and_refuses_a_channel_without_light():
    flats = _stacks(np.uint8, 4, 2, 1, 0.9)
    gain = batch.calibrate(flats).compute(scheduler="threads")
    assert np.array_equal(gain, batch.calibrate(np.ascontiguousarray(flats[..., :3])).compute(scheduler="threads"))
    flats[..., 1] = 0
    with pytest.raises(kestimage.CorrectionError, match="a gain of 0.0 at x 0, y 0, channel 1"):
        batch.calibrate(flats).compute(scheduler="threads")


def test_calibrate_refuses_darks_that_do_not_fit_the_flats():
    flats = _stacks(np.uint8, 3, 2, 1, 0.9)
    with pytest.raises(ValueError, match="darks: 48 x 32, 3 channels, uint8, but the flats are 48 x 64"):
        batch.calibrate(flats, flats[:, :32])
    with pytest.raises(ValueError, match="darks: .* uint16, but the flats are .* uint8"):
        batch.calibrate(flats, flats.astype(np.uint16))
    with pytest.raises(ValueError, match="flats: 8- or 16-bit unsigned frames, not float32"):
        batch.calibrate(flats.astype(np.float32))


# ---------------------------------------------------------------------------
# run


@pytest.fixture
def folder(tmp_path, frames):
    """Good frames and bad files side by side."""
    inputs = tmp_path / "in"
    inputs.mkdir()
    for index, frame in enumerate(frames):
        cv2.imwrite(str(inputs / f"good{index}.png"), frame)
    whole = (inputs / "good0.png").read_bytes()
    (inputs / "truncated.png").write_bytes(whole[: len(whole) // 2])
    ok, jpeg = cv2.imencode(".jpg", frames[0])
    (inputs / "truncated.jpg").write_bytes(jpeg.tobytes()[: len(jpeg) // 2])
    (inputs / "notes.tif").write_text("not an image\n")
    (inputs / "empty.bmp").write_bytes(b"")
    # A damaged DICOM file, on which OpenCV's DICOM reader aborts.
    (inputs / "scan.png").write_bytes(b"\x0e\nP6\xff\xff\xff\x011 " + b"\x08" * 116 + b"\x0e3DICM[\xe1\xdd")
    return inputs


BAD_FILES = {
    "truncated.png": "not an image that can be read",
    "truncated.jpg": "the JPEG data ends early",
    "notes.tif": "not an image that can be read",
    "empty.bmp": "the file is empty",
    "scan.png": "a DICOM file, which is not read",
}


@pytest.mark.parametrize("where", ["threads", "address"])
def test_run_goes_on_past_bad_files(request, folder, frames, where):
    scheduler = None if where == "threads" else request.getfixturevalue("cluster").scheduler.address
    out = folder.parent / "out"
    missing = str(folder / "missing.png")
    summary = batch.run([str(folder), missing], out, "denoise", scheduler=scheduler)

    assert sorted(summary.done) == [str(folder / f"good{i}.png") for i in range(len(frames))]
    failed = {os.path.basename(name): reason for name, reason in summary.failed.items()}
    assert failed.keys() == set(BAD_FILES) | {"missing.png"}
    for name, reason in BAD_FILES.items():
        assert reason in failed[name]
    assert failed["missing.png"] == "no such file"
    assert not summary.ok and summary.as_dict()["failed"] == 6 and summary.as_dict()["total"] == 10
    # Only the good frames' files, and no temporary file left behind.
    assert sorted(os.listdir(out)) == [f"good{i}.png" for i in range(len(frames))]
    for index, frame in enumerate(frames):
        written = cv2.imread(str(out / f"good{index}.png"), cv2.IMREAD_UNCHANGED)
        assert np.array_equal(written, kestimage.denoise(frame))
    record = next(r for r in summary.records if r["input"].endswith("good1.png"))
    assert (record["size"], record["channels"], record["depth"], record["result"]) == ([280, 300], 3, 8, "done")


def test_run_on_a_client_equals_run_on_threads(tmp_path, cluster, folder, gain_and_dark):
    gain, dark = gain_and_dark
    local = batch.run([folder], tmp_path / "threads", "apply_gain", gain=gain, dark=dark)
    remote = batch.run([folder], tmp_path / "cluster", "apply_gain", gain=gain, dark=dark, scheduler=cluster)
    assert local.done == remote.done and len(local.done) == 4
    assert local.failed == remote.failed
    for name in os.listdir(tmp_path / "threads"):
        assert (tmp_path / "threads" / name).read_bytes() == (tmp_path / "cluster" / name).read_bytes()


def test_run_refuses_a_scheduler_it_cannot_reach_before_making_anything(tmp_path, frames):
    import dask

    cv2.imwrite(str(tmp_path / "a.png"), frames[0])
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        with pytest.raises(OSError, match="scheduler tcp://127.0.0.1:9: cannot connect"):
            batch.run([tmp_path / "a.png"], tmp_path / "out", "smooth", scheduler="tcp://127.0.0.1:9")
    assert not (tmp_path / "out").exists()


def test_run_refuses_rgb_for_files_before_making_anything(tmp_path, frames):
    cv2.imwrite(str(tmp_path / "a.png"), frames[0])
    with pytest.raises(ValueError, match="^rgb: files are read in their own order"):
        batch.run([tmp_path / "a.png"], tmp_path / "out", "balance", rgb=True)
    assert not (tmp_path / "out").exists()


def test_run_reports_the_balance_gains(tmp_path, frames):
    cv2.imwrite(str(tmp_path / "a.png"), frames[0])
    summary = batch.run([tmp_path / "a.png"], tmp_path / "out", "balance")
    gains, means = kestimage.white_balance(frames[0]).gains, kestimage.white_balance(frames[0]).means
    (record,) = summary.records
    assert record["gains"] == {"red": gains.red, "green": gains.green, "blue": gains.blue}
    assert record["gains_64"] == dict(zip(("red", "green", "blue"), gains.raw))
    assert record["means"] == {"red": means.red, "green": means.green, "blue": means.blue}
    json.dumps(record)


def test_run_never_overwrites_an_input_or_an_existing_output(tmp_path, frames):
    inputs, other, out = tmp_path / "in", tmp_path / "other", tmp_path / "out"
    for path in (inputs, other, out):
        path.mkdir()
    for index in range(2):
        cv2.imwrite(str(inputs / f"{index}.png"), frames[index])
    cv2.imwrite(str(other / "0.png"), frames[2])
    (out / "1.png").write_bytes(b"earlier result")
    os.chmod(out / "1.png", 0o640)

    summary = batch.run([inputs, other], out, "smooth")
    assert summary.done == [str(inputs / "0.png")]
    assert summary.skipped == {str(inputs / "1.png"): "the output exists (force=True overwrites it)"}
    assert summary.failed == {str(other / "0.png"): f"the output is also that of {inputs / '0.png'}"}
    assert (out / "1.png").read_bytes() == b"earlier result"

    summary = batch.run([inputs / "1.png"], out, "smooth", force=True)
    assert summary.done == [str(inputs / "1.png")]
    assert np.array_equal(cv2.imread(str(out / "1.png")), kestimage.smooth(frames[1]))
    assert os.stat(out / "1.png").st_mode & 0o777 == 0o640

    before = (inputs / "0.png").read_bytes()
    summary = batch.run([inputs / "0.png"], inputs, "smooth", force=True)
    assert "overwrite an input" in summary.failed[str(inputs / "0.png")]
    assert (inputs / "0.png").read_bytes() == before


def test_write_image_leaves_no_partial_file(tmp_path, frames):
    with pytest.raises(batch.ImageFileError, match="cannot encode"):
        batch.write_image(tmp_path / "frame.unknown", frames[0])
    batch.write_image(tmp_path / "frame.png", frames[0])
    with pytest.raises(FileExistsError):
        batch.write_image(tmp_path / "frame.png", frames[1])
    assert os.listdir(tmp_path) == ["frame.png"]
    assert np.array_equal(cv2.imread(str(tmp_path / "frame.png")), frames[0])


@pytest.mark.parametrize("channels", [1, 4])
def test_run_gives_grey_and_alpha_frames_back_in_their_form(tmp_path, channels):
    frame = scene(5, channels=channels)
    cv2.imwrite(str(tmp_path / "a.png"), frame)
    summary = batch.run([tmp_path / "a.png"], tmp_path / "out", "balance")
    assert summary.ok, summary.failed
    written = cv2.imread(str(tmp_path / "out" / "a.png"), cv2.IMREAD_UNCHANGED)
    if channels == 1:
        expected = cv2.cvtColor(per_frame("balance", cv2.cvtColor(frame, cv2.COLOR_GRAY2BGR)), cv2.COLOR_BGR2GRAY)
    else:
        expected = np.concatenate([per_frame("balance", np.ascontiguousarray(frame[..., :3])), frame[..., 3:]], 2)
    assert np.array_equal(written, expected)


def test_run_keeps_16_bit_frames_for_gains(tmp_path, gain_and_dark):
    frame = scene(6).astype(np.uint16) * 200
    cv2.imwrite(str(tmp_path / "a.tif"), frame)
    summary = batch.run([tmp_path / "a.tif"], tmp_path / "gained", "apply_gain", gain=gain_and_dark[0])
    written = cv2.imread(str(tmp_path / "gained" / "a.tif"), cv2.IMREAD_UNCHANGED)
    assert summary.ok and written.dtype == np.uint16
    assert np.array_equal(written, kestimage.apply_gain(frame, gain_and_dark[0]))


def _deep(frame, seed):
    """A 16-bit frame of a 12-bit camera from an 8-bit one, alpha included."""
    rng = np.random.default_rng(seed)
    return (frame.astype(np.uint16) * 16 + rng.integers(0, 16, frame.shape)).astype(np.uint16)


# What the tool and the batch both do to one file: (operation, the file's
# frame, apply_gain's dark frame).
AS_THE_TOOL = [
    ("balance", lambda: _deep(scene(11), 1), None),
    ("balance", lambda: scene(12, channels=1), None),
    ("background", lambda: _deep(scene(13, channels=4), 2), None),
    ("flatfield", lambda: _deep(scene(14), 3), None),
    ("flatfield", lambda: scene(15, channels=1), None),
    ("flatfield", lambda: _deep(scene(16, channels=4), 4), None),
    ("denoise", lambda: _deep(scene(17, channels=4), 5), None),
    ("smooth", lambda: _deep(scene(18, channels=4), 6), None),
    ("apply_gain", lambda: _deep(scene(19, channels=4), 7), lambda: _deep(scene(20), 8) // 8),
    ("apply_gain", lambda: scene(21), lambda: scene(22, channels=4) // 8),
]


@pytest.mark.parametrize(
    "operation, frame, dark", AS_THE_TOOL, ids=[f"{op}-{i}" for i, (op, _, _) in enumerate(AS_THE_TOOL)]
)
def test_run_writes_what_the_tool_writes(tmp_path, gain_and_dark, operation, frame, dark):
    """16-bit frames scaled by their range (flatfield and gains at their
    depth), grey frames and alpha channels as the tool does them."""
    tool = _tool()
    frame = frame()
    cv2.imwrite(str(tmp_path / "a.png"), frame)
    command = [tool, operation.replace("_", "-")]
    options = {}
    if operation == "apply_gain":
        # A map that batch.save_gain_map writes is one the tool takes.
        batch.save_gain_map(tmp_path / "gain.tiff", gain_and_dark[0], targets=(200.0, 180.0, 160.0))
        command.append(str(tmp_path / "gain.tiff"))
        options["gain"] = batch.read_gain_map(tmp_path / "gain.tiff")
        # The dark's alpha, like the frame's, takes no part.
        cv2.imwrite(str(tmp_path / "dark.png"), dark())
        command += ["--dark", str(tmp_path / "dark.png")]
        options["dark"] = batch.read_image(tmp_path / "dark.png")
    done = subprocess.run([*command, str(tmp_path / "a.png"), "-o", str(tmp_path / "tool.png")], capture_output=True)
    assert done.returncode == 0, done.stderr
    with warnings.catch_warnings(record=True) as notices:
        warnings.simplefilter("always")
        summary = batch.run([tmp_path / "a.png"], tmp_path / "batch", operation, **options)
    assert summary.ok, summary.failed
    # As the tool's note: said where a 16-bit frame goes through 8 bits, as
    # the operation's depths say (flatfield and apply_gain correct the 16-bit
    # samples themselves).
    takes = "uint16" in {o["name"]: o for o in kestimage.operations()}[operation]["depths"]
    scaled = frame.dtype == np.uint16 and not takes and operation not in ("flatfield", "apply_gain")
    said = [str(n.message) for n in notices if "precision reduced" in str(n.message)]
    assert bool(said) == scaled and all(m.startswith("16-bit frames go through") for m in said)
    assert ("16-bit frames go through" in done.stderr.decode()) == scaled
    expected = cv2.imread(str(tmp_path / "tool.png"), cv2.IMREAD_UNCHANGED)
    written = cv2.imread(str(tmp_path / "batch" / "a.png"), cv2.IMREAD_UNCHANGED)
    assert written.dtype == frame.dtype and written.shape == frame.shape
    assert np.array_equal(written, expected)


def write_gain_map(path, gain, **changes):
    """A gain map file as kestimage calibrate writes it: the TIFF (uncompressed:
    OpenCV's default coding of float colour TIFFs is lossy) and the fields of
    its sidecar that are checked."""
    assert cv2.imwrite(str(path), gain, [cv2.IMWRITE_TIFF_COMPRESSION, 1])
    sidecar = {
        "format": "kestimage gain map", "format_version": 1, "made_by": "flat",
        "width": gain.shape[1], "height": gain.shape[0], "channels": 1 if gain.ndim == 2 else gain.shape[2],
        # Without the NaN a damaged map may hold: the sidecar is strict JSON.
        "gain_range": {"min": float(np.nanmin(gain)), "max": float(np.nanmax(gain))},
    }  # fmt: skip
    sidecar.update(changes)
    with open(os.path.splitext(str(path))[0] + ".json", "w") as file:
        json.dump(sidecar, file)


def test_read_gain_map_reads_back_a_map_bit_for_bit(tmp_path, gain_and_dark):
    write_gain_map(tmp_path / "gain.tiff", gain_and_dark[0])
    read = batch.read_gain_map(tmp_path / "gain.tiff")
    assert np.array_equal(read.view(np.uint32), gain_and_dark[0].view(np.uint32))


@pytest.mark.parametrize(
    "change, message",
    [
        ({"sidecar": None}, "sidecar .*gain.json is missing"),
        ({"format": "something else"}, "not the sidecar of a gain map"),
        ({"format_version": 2}, "format version 2, this kestimage reads version 1"),
        ({"width": 10}, "describes a map of 10 x 300 with 3 channel"),
        ({"gain_range": {"min": 0.5, "max": 2.0}}, "describes another map"),
        ({"gain": 0.0}, "a gain is 0 at x 7, y 5, green; a map must hold finite gains above 0"),
        ({"gain": np.nan}, "a gain is NaN at x 7, y 5, green"),
        ({"dtype": np.uint16}, "not a gain map: it holds 3 channels of 16-bit samples"),
    ],
    ids=lambda c: next(iter(c)) if isinstance(c, dict) else None,
)
def test_read_gain_map_refuses_what_the_tool_refuses(tmp_path, gain_and_dark, change, message):
    gain = gain_and_dark[0].copy()
    if "gain" in change:
        gain[5, 7, 1] = change.pop("gain")
    if "dtype" in change:
        gain = np.ones(gain.shape, change.pop("dtype"))
    sidecar = change.pop("sidecar", True)
    write_gain_map(tmp_path / "gain.tiff", gain, **change)
    if sidecar is None:
        os.unlink(tmp_path / "gain.json")
    with pytest.raises(batch.ImageFileError, match=message):
        batch.read_gain_map(tmp_path / "gain.tiff")


# ---------------------------------------------------------------------------
# python3 -m kestimage run


def _cli(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "kestimage", *map(str, args)], cwd=cwd, env=_environment(),
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip


def test_command_line_batch(tmp_path, folder, gain_and_dark):
    shutil.copy(folder / "good0.png", tmp_path / "a.png")
    shutil.copy(folder / "truncated.png", tmp_path / "b.png")
    done = _cli("run", "smooth", "a.png", "b.png", "-o", "out", "--json", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert [line.get("result") for line in lines[:2]] == ["done", "failed"]
    assert lines[2]["summary"] and (lines[2]["done"], lines[2]["failed"], lines[2]["total"]) == (1, 1, 2)
    assert "error: b.png: not an image that can be read" in done.stderr
    assert "smooth: 1 done, 1 failed, 0 skipped" in done.stderr

    write_gain_map(tmp_path / "gain.tiff", gain_and_dark[0])
    gained = _cli("run", "apply-gain", "a.png", "-o", "gained", "--gain", "gain.tiff", "--quiet", cwd=tmp_path)
    assert gained.returncode == 0 and gained.stderr == ""
    expected = kestimage.apply_gain(cv2.imread(str(tmp_path / "a.png")), gain_and_dark[0])
    assert np.array_equal(cv2.imread(str(tmp_path / "gained" / "a.png")), expected)


def test_command_line_passes_options_to_the_correction(tmp_path, monkeypatch, frames):
    from kestimage.__main__ import main

    cv2.imwrite(str(tmp_path / "a.png"), frames[0])
    monkeypatch.chdir(tmp_path)
    options = ["--option", "background=235", "--option", "keep_colour=True", "--option", "fallback=none"]
    assert main(["run", "background", "a.png", "-o", "out", "--quiet", *options]) == 0
    expected = kestimage.correct_background(frames[0], background=235, keep_colour=True, fallback="none")
    assert np.array_equal(cv2.imread(str(tmp_path / "out" / "a.png")), expected)


@pytest.mark.parametrize(
    "args, message",
    [
        (["run", "sharpen", "a.png", "-o", "out"], "invalid choice: 'sharpen'"),
        (["run", "smooth", "a.png", "-o", "out", "--option", "strength=3"], "takes no option strength"),
        (["run", "smooth", "a.png", "-o", "out", "--option", "3"], "--option 3: give NAME=VALUE"),
        (["run", "smooth", "a.png", "-o", "out", "--jobs", "0"], "--jobs 0: at least 1"),
        (["run", "apply_gain", "a.png", "-o", "out"], "apply_gain needs --gain"),
        (["run", "smooth", "a.png", "-o", "out", "--gain", "g.tiff"], "options of apply_gain, not of smooth"),
        (["run", "apply_gain", "a.png", "-o", "out", "--gain", "a.png"], "a map holds 32-bit floats"),
        (["run", "balance", "a.png", "-o", "out", "--option", "rgb=True"], "files are read in their own order"),
    ],
)
def test_command_line_refusals(tmp_path, monkeypatch, capsys, frames, args, message):
    from kestimage.__main__ import main

    cv2.imwrite(str(tmp_path / "a.png"), frames[0])
    monkeypatch.chdir(tmp_path)
    try:
        code = main(args)
    except SystemExit as exit:  # argparse's own refusals
        code = exit.code
    assert code == 2 and message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
