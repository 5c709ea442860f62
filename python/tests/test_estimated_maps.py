"""Flat fields estimated from ordinary frames in the package and its batches:
the same map, dark field and brightness as ``kestimage calibrate
--estimate`` from the same frames, bit for bit, the files beside the map,
and the batch's even sample and streamed refinement. The estimator's own
accuracy is tested with the library."""

import json
import os
import subprocess
import warnings

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")
da = pytest.importorskip("dask.array")

import kestimage  # noqa: E402
from kestimage import batch  # noqa: E402


def _frames(count, dtype=np.uint8, channels=3, seed=0, height=48, width=64):
    """Frames of one optics: a field falling off to the corners over scenes
    of a few blobs, each frame at its own brightness, plus an offset."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    field = 1.0 - 0.4 * (((x - width * 0.55) / width) ** 2 + ((y - height * 0.45) / height) ** 2)
    scale = 257.0 if dtype == np.uint16 else 1.0
    stack = []
    for k in range(count):
        scene = np.full((height, width, 3), (190.0, 170.0, 150.0))
        for _ in range(5):
            cy, cx, r = rng.uniform(0, height), rng.uniform(0, width), rng.uniform(4, 10)
            scene[(y - cy) ** 2 + (x - cx) ** 2 < r**2] *= rng.uniform(0.3, 0.8, 3)
        frame = scene * field[..., None] * (1 - 0.03 * k) + 8 + rng.normal(0, 1.5, scene.shape)
        stack.append(np.clip(np.rint(frame * scale), 0, np.iinfo(dtype).max).astype(dtype))
    out = np.stack(stack)
    return out[..., 1] if channels == 1 else out


def _tool():
    tool = os.environ.get("KEST_TOOL")
    if not tool or not os.access(tool, os.X_OK):
        pytest.skip("the kestimage tool is not built (KEST_TOOL)")
    return tool


def _calibrate(tmp_path, *arguments):
    return subprocess.run(
        [_tool(), "calibrate", *arguments], cwd=tmp_path, capture_output=True, text=True, check=False
    )


def _write(tmp_path, stem, stack):
    names = []
    for index, frame in enumerate(stack):
        names.append(f"{stem}{index}.png")
        assert cv2.imwrite(str(tmp_path / names[-1]), frame)
    return names


def _bits(array):
    return array.view(np.uint32 if array.dtype == np.float32 else array.dtype)


ESTIMATES = [  # name, dtype, channels, estimate_dark, darks
    ("grey", np.uint8, 1, False, 0),
    ("colour", np.uint8, 3, False, 0),
    ("16-bit", np.uint16, 3, False, 0),
    ("grey 16-bit, dark estimated", np.uint16, 1, True, 0),
    ("dark estimated", np.uint8, 3, True, 0),
    ("dark frames", np.uint8, 3, False, 2),
]


@pytest.mark.parametrize("name, dtype, channels, estimate_dark, darks", ESTIMATES, ids=[e[0] for e in ESTIMATES])
def test_the_tool_the_package_and_the_batch_give_the_same_estimate(
    tmp_path, name, dtype, channels, estimate_dark, darks
):
    stack = _frames(6, dtype, channels, seed=len(name))
    names = _write(tmp_path, "f", stack)
    arguments = ["--estimate", *names, "-o", "gain.tiff"]
    dark = None
    if estimate_dark:
        arguments.append("--estimate-dark")
    if darks:
        dark_stack = _frames(darks, dtype, channels, seed=99) // 20
        arguments += ["--dark", *_write(tmp_path, "dark", dark_stack)]
        dark = np.rint(dark_stack.astype(np.float64).mean(axis=0)).astype(dtype)  # the tool's master dark
    result = _calibrate(tmp_path, *arguments)
    assert result.returncode == 0, result.stderr
    assert "warning" not in result.stderr

    estimate = kestimage.estimate_flat_field(stack, estimate_dark=estimate_dark, dark=dark)
    assert estimate.gain.shape == stack.shape[1:] and estimate.gain.dtype == np.float32
    tool_gain = cv2.imread(str(tmp_path / "gain.tiff"), cv2.IMREAD_UNCHANGED)
    assert np.array_equal(_bits(tool_gain), _bits(estimate.gain))
    assert estimate.dark_source == ("estimated" if estimate_dark else "frames" if darks else "none")

    sidecar = json.loads((tmp_path / "gain.json").read_text())
    assert sidecar["made_by"] == "estimate" and sidecar["frames"] == 6 and sidecar["darks"] == darks
    assert sidecar["estimate"] == {
        "fit": "frames",
        "frames": 6,
        "smoothness": estimate.smoothness,
        "dark": estimate.dark_source,
        "explained": estimate.explained,
        "dark_file": "gain.dark.tiff" if estimate.dark_frame is not None else None,
        "brightness_file": "gain.brightness.json",
    }
    order = ["grey"] if channels == 1 else ["blue", "green", "red"]
    assert [sidecar["targets"][c] for c in order] == pytest.approx(estimate.level, rel=1e-12)

    brightness = json.loads((tmp_path / "gain.brightness.json").read_text())
    assert brightness["channels"] == order[::-1]
    assert [f["file"] for f in brightness["frames"]] == names
    assert [[f["brightness"][c] for c in order] for f in brightness["frames"]] == estimate.brightness.tolist()

    if estimate.dark_frame is None:
        assert not (tmp_path / "gain.dark.tiff").exists()
    else:
        assert estimate.dark_frame.dtype == dtype
        tool_dark = cv2.imread(str(tmp_path / "gain.dark.tiff"), cv2.IMREAD_UNCHANGED)
        assert np.array_equal(tool_dark, estimate.dark_frame)
        if darks:
            assert np.array_equal(estimate.dark_frame, dark)

    # The batch of the same frames (fewer than its sample: all of them
    # fitted), from the files and from a Dask array of two frames a chunk.
    darks_given = None if not darks else [str(tmp_path / f"dark{i}.png") for i in range(darks)]
    for frames in ([str(tmp_path / n) for n in names], da.from_array(stack, chunks=(2,) + stack.shape[1:])):
        batched = batch.calibrate(
            frames, darks_given, estimate=True, estimate_dark=estimate_dark, scheduler="threads"
        )
        assert np.array_equal(_bits(batched.gain), _bits(estimate.gain))
        assert np.array_equal(batched.brightness, estimate.brightness)
        assert batched.level == estimate.level

    # What the batch writes is what the tool wrote.
    written = tmp_path / "py"
    written.mkdir()
    saved = batch.save_estimate(written / "gain.tiff", estimate, files=names)
    assert saved["estimate"] == sidecar["estimate"]
    for file in ("gain.brightness.json",) + (("gain.dark.tiff",) if estimate.dark_frame is not None else ()):
        assert (written / file).read_bytes() == (tmp_path / file).read_bytes(), file
    assert np.array_equal(batch.read_gain_map(written / "gain.tiff"), tool_gain)

    # apply-gain corrects with the map and its dark field as the package does.
    apply = [_tool(), "apply-gain", "gain.tiff", names[0], "-o", "out.png"]
    if estimate.dark_frame is not None:
        apply += ["--dark", "gain.dark.tiff"]
    subprocess.run(apply, cwd=tmp_path, check=True, capture_output=True)
    expected = kestimage.apply_gain(stack[0], estimate.gain, estimate.dark_frame)
    assert np.array_equal(cv2.imread(str(tmp_path / "out.png"), cv2.IMREAD_UNCHANGED), expected)


def test_the_tool_warns_of_few_frames_and_of_an_unreliable_one(tmp_path):
    stack = _frames(5)
    names = _write(tmp_path, "f", stack)
    for count, rough in ((5, False), (4, True), (2, True)):
        result = _calibrate(tmp_path, "--estimate", *names[:count], "-o", f"g{count}.tiff")
        assert result.returncode == 0, result.stderr
        assert (f"an estimate from {count} frames is rough" in result.stderr) == rough, result.stderr

    # The package says it as the tool does.
    for count in (4, 1):
        with pytest.warns(kestimage.EstimateWarning, match=f"an estimate from {count} frames? is rough"):
            kestimage.estimate_flat_field(stack[:count])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kestimage.estimate_flat_field(stack)

    # A photograph alone: its scene is no light, and the tool says the map
    # is unreliable and what to do instead.
    photo = cv2.cvtColor(kestimage_photo(), cv2.COLOR_RGB2BGR)
    assert cv2.imwrite(str(tmp_path / "photo.png"), photo)
    result = _calibrate(tmp_path, "--estimate", "photo.png", "-o", "photo.tiff")
    assert result.returncode == 0, result.stderr
    assert "an estimate from 1 frame is rough" in result.stderr
    assert "of the frame's variance: one frame cannot tell the light from the scene" in result.stderr
    assert "--estimate FRAME..., 5 or more" in result.stderr
    sidecar = json.loads((tmp_path / "photo.json").read_text())
    assert sidecar["estimate"]["fit"] == "one frame" and sidecar["estimate"]["explained"] < 0.5
    assert not (tmp_path / "photo.brightness.json").exists()


def kestimage_photo():
    data = pytest.importorskip("skimage.data")
    return np.ascontiguousarray(data.astronaut()[::4, ::4])


@pytest.mark.parametrize(
    "count, most, chosen",
    [
        (5, 64, [0, 1, 2, 3, 4]),
        (10, 4, [0, 3, 6, 9]),
        (7, 3, [0, 3, 6]),
        (9, 1, [0]),
        (65, 64, list(range(63)) + [64]),
    ],
)
def test_the_batch_samples_evenly_from_first_to_last(count, most, chosen):
    assert batch.evenly_sampled(count, most) == chosen


def test_a_long_batch_is_sampled_evenly_and_its_other_frames_streamed():
    picked = batch.evenly_sampled(10_000, batch.SAMPLE_FRAMES)
    assert len(set(picked)) == batch.SAMPLE_FRAMES and picked[0] == 0 and picked[-1] == 9_999
    gaps = np.diff(picked)
    assert gaps.min() >= 158 and gaps.max() <= 159

    stack = _frames(10, seed=5)
    frames = da.from_array(stack, chunks=(3,) + stack.shape[1:])
    chosen = [0, 3, 6, 9]
    with pytest.warns(kestimage.EstimateWarning):
        batched = batch.calibrate(frames, estimate=True, estimate_dark=True, sample=4, scheduler="threads")
        fitted = kestimage.estimate_flat_field(stack[chosen], estimate_dark=True)
    assert np.array_equal(_bits(batched.gain), _bits(fitted.gain))
    assert np.array_equal(batched.dark_frame, fitted.dark_frame)
    assert batched.brightness.shape == (10, 3)
    assert np.array_equal(batched.brightness[chosen], fitted.brightness)
    for index in sorted(set(range(10)) - set(chosen)):
        measured = kestimage._core.frame_brightness(stack[index], fitted.flat, fitted.dark)
        assert batched.brightness[index].tolist() == measured
    # The level is that of every frame of the batch, not only the sample's.
    means = stack.reshape(10, -1, 3).astype(np.float64).mean(axis=1).mean(axis=0)
    dark = fitted.dark_frame.reshape(-1, 3).astype(np.float64).mean(axis=0)
    assert batched.level == pytest.approx(tuple(means - dark), rel=1e-12)


def test_the_package_takes_a_list_or_a_stack_and_refuses_what_it_cannot_use():
    stack = _frames(5, np.uint16, 1, seed=3)
    from_stack = kestimage.estimate_flat_field(stack, smoothness=9.0)
    from_list = kestimage.estimate_flat_field(list(stack), smoothness=9.0, rgb=True)
    assert np.array_equal(_bits(from_stack.flat), _bits(from_list.flat))
    assert from_stack.flat.shape == (48, 64) and from_stack.brightness.shape == (5, 1)
    assert from_stack.dark_frame is None and from_stack.dark_source == "none"
    assert np.array_equal(_bits(from_stack.gain), _bits(kestimage._core.gains_of_flat(from_stack.flat)))
    floats = kestimage.estimate_flat_field(stack.astype(np.float32), estimate_dark=True)
    assert floats.dark_frame is floats.dark

    for kwargs, message in [
        ({"estimate_dark": True, "dark": np.zeros((48, 64), np.float32)}, "not both"),
        ({"smoothness": -1.0}, "smoothness must be 0 or more"),
        ({"dark": np.zeros((40, 64), np.float32)}, "dark must have the frames' size"),
    ]:
        with pytest.raises(ValueError, match=message):
            kestimage.estimate_flat_field(stack, **kwargs)
    with pytest.raises(ValueError, match="at least one frame"):
        kestimage.estimate_flat_field([])
    with pytest.raises(ValueError, match="one size"):
        kestimage.estimate_flat_field([stack[0], stack[1, :40]])
    with pytest.raises(ValueError, match="estimate_dark, smoothness and scheduler go with estimate=True"):
        batch.calibrate(stack, estimate_dark=True)
    with pytest.raises(ValueError, match="sample must be 1 or more"):
        batch.calibrate(stack, estimate=True, sample=0)
    with pytest.raises(ValueError, match="frames: 8- or 16-bit unsigned or float32 frames, not int32"):
        batch.calibrate(stack.astype(np.int32), estimate=True)
    with pytest.raises(ValueError, match="darks: 64 x 48, 1 channel, uint16, but the frames are 64 x 40"):
        batch.calibrate(stack[:, :40], stack[:2], estimate=True)
    with pytest.raises(ValueError, match="files: one per frame"):
        batch.save_estimate("unused.tiff", from_stack, files=["a.png"])
