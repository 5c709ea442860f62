"""Profiles: a chain of operations read by the front end's one reader, run by
the tool (kestimage run --profile), the Python batch and kestimage.run_profile
alike, and equal to the steps run one by one as single corrections of files."""

import json
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

import kestimage
from kestimage import batch

TOOL = os.environ.get("KEST_TOOL")
needs_tool = pytest.mark.skipif(not TOOL, reason="the kestimage tool is not built (KEST_TOOL)")

CHAIN = [
    {"operation": "balance", "options": {"clip": 235}},
    {"operation": "apply_gain", "resources": {"gain": "gain.tiff"}},
    {"operation": "flatfield", "options": {"mode": "grey", "max_gain": 3}},
    {"operation": "smooth"},
]


@pytest.fixture(scope="module")
def folder(tmp_path_factory, slide):
    """Frames of three forms (colour, grey with alpha, 16-bit colour), a gain
    map with its sidecar, and a profile of the chain above."""
    root = tmp_path_factory.mktemp("profile")
    frames = root / "frames"
    frames.mkdir()
    cv2.imwrite(str(frames / "slide.png"), slide)
    grey = cv2.cvtColor(np.ascontiguousarray(slide), cv2.COLOR_BGR2GRAY)
    cv2.imwrite(str(frames / "grey-alpha.png"), np.dstack([grey, grey, grey, np.full_like(grey, 200)]))
    cv2.imwrite(str(frames / "deep.tif"), (slide.astype(np.uint16) * 200 + 500))
    ramp = np.linspace(0.9, 1.3, slide.shape[1], dtype=np.float32)[np.newaxis, :, np.newaxis]
    batch.save_gain_map(root / "gain.tiff", np.ascontiguousarray(np.broadcast_to(ramp, slide.shape)), (200, 200, 200))
    (root / "profile.json").write_text(json.dumps({"kestimage_profile": 1, "steps": CHAIN}))
    return root


def run_tool(*arguments, check=True):
    done = subprocess.run([TOOL, *map(str, arguments)], capture_output=True, text=True)
    if check:
        assert done.returncode == 0, done.stderr
    return done


@needs_tool
def test_a_chain_gives_the_same_bytes_through_the_tool_the_batch_and_step_by_step(folder, tmp_path):
    run_tool("run", "--profile", folder / "profile.json", folder / "frames", "-o", tmp_path / "tool", "-q")
    done = subprocess.run(
        [sys.executable, "-m", "kestimage", "run", "--profile", folder / "profile.json", folder / "frames",
         "-o", tmp_path / "batch", "--quiet"],
        capture_output=True, text=True,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    profile = kestimage.load_profile(folder / "profile.json")
    for name in ("slide.png", "grey-alpha.png", "deep.tif"):
        tool = (tmp_path / "tool" / name).read_bytes()
        assert (tmp_path / "batch" / name).read_bytes() == tool, name
        # The steps one by one, each a subcommand on the previous one's file.
        previous = folder / "frames" / name
        for number, (sub, extra) in enumerate([
            ("balance", ["--clip", 235]), ("apply-gain", []), ("flatfield", ["--mode", "grey", "--max-gain", 3]),
            ("smooth", []),
        ]):  # fmt: skip
            target = tmp_path / f"step{number}" / name
            inputs = [folder / "gain.tiff", previous] if sub == "apply-gain" else [previous]
            run_tool(sub, *inputs, "-o", target, "-q", *extra)
            previous = target
        assert previous.read_bytes() == tool, name
        # And on arrays: the package's chain equals the file the tool wrote.
        frame = batch.read_image(folder / "frames" / name)
        np.testing.assert_array_equal(kestimage.run_profile(frame, profile), batch.read_image(tmp_path / "tool" / name))


@needs_tool
def test_a_subcommand_takes_a_one_step_profile_and_its_flags_change_it(folder, tmp_path):
    (tmp_path / "one.json").write_text(json.dumps({"steps": [{"operation": "flatfield", "options": {"mode": "grey", "max_gain": 2}}]}))
    image = folder / "frames" / "slide.png"
    run_tool("flatfield", "--profile", tmp_path / "one.json", image, "-o", tmp_path / "a.png", "-q")
    run_tool("flatfield", "--mode", "grey", "--max-gain", 2, image, "-o", tmp_path / "b.png", "-q")
    assert (tmp_path / "a.png").read_bytes() == (tmp_path / "b.png").read_bytes()
    run_tool("flatfield", "--profile", tmp_path / "one.json", "--max-gain", 3, image, "-o", tmp_path / "c.png", "-q")
    run_tool("flatfield", "--mode", "grey", "--max-gain", 3, image, "-o", tmp_path / "d.png", "-q")
    assert (tmp_path / "c.png").read_bytes() == (tmp_path / "d.png").read_bytes()
    refused = run_tool("smooth", "--profile", tmp_path / "one.json", image, "-o", tmp_path / "e.png", check=False)
    assert refused.returncode == 2 and "not a profile of one smooth step" in refused.stderr
    # A choice given as one flag per choice (flip's --vertical) is required, and a profile gives it.
    (tmp_path / "flip.json").write_text(json.dumps({"steps": [{"operation": "flip", "options": {"direction": "vertical"}}]}))
    run_tool("flip", "--profile", tmp_path / "flip.json", image, "-o", tmp_path / "f.png", "-q")
    run_tool("flip", "--vertical", image, "-o", tmp_path / "g.png", "-q")
    assert (tmp_path / "f.png").read_bytes() == (tmp_path / "g.png").read_bytes()
    refused = run_tool("flip", image, "-o", tmp_path / "h.png", check=False)
    assert refused.returncode == 2 and "--horizontal or --vertical" in refused.stderr


BAD = [
    ("not json", "{steps", "not a JSON profile"),
    ("no steps", {"kestimage_profile": 1}, 'with "steps"'),
    ("empty", {"steps": []}, "at least one step"),
    ("newer", {"kestimage_profile": 2, "steps": [{"operation": "smooth"}]}, "newer than this version"),
    ("unknown member", {"steps": [{"operation": "smooth"}], "extra": 1}, '"extra" is not a member'),
    ("unknown operation", {"steps": [{"operation": "sharpen"}]}, "step 1: no operation 'sharpen'"),
    ("unknown option", {"steps": [{"operation": "balance", "options": {"clipp": 3}}]}, "no option 'clipp'"),
    ("out of range", {"steps": [{"operation": "smooth"}, {"operation": "balance", "options": {"clip": 300}}]},
     "step 2 (balance): clip must be"),
    ("wrong type", {"steps": [{"operation": "background", "options": {"fit": "yes"}}]}, "fit"),
    ("no gain map", {"steps": [{"operation": "apply_gain"}]}, "give its gain map"),
    ("foreign resource", {"steps": [{"operation": "smooth", "resources": {"gain": "g.tiff"}}]}, "takes no resource 'gain'"),
    ("required", {"steps": [{"operation": "flip"}]}, "give its option direction"),
]


@pytest.mark.parametrize("case", BAD, ids=[case[0] for case in BAD])
def test_a_bad_profile_is_refused_naming_what(case, tmp_path):
    _, content, words = case
    path = tmp_path / "bad.json"
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    with pytest.raises(batch.ImageFileError) as refused:
        kestimage.load_profile(path)
    assert words in refused.value.reason and refused.value.path == str(path)
    if TOOL:
        done = run_tool("run", "--profile", path, path, "-o", tmp_path / "out", check=False)
        assert done.returncode == 2 and words in done.stderr


def test_a_profile_checks_options_as_the_descriptions_spell_them(tmp_path):
    checked = kestimage.load_profile({"steps": [{"operation": "flatfield", "options": {"mode": "gray", "max_gain": None}}]})
    assert checked.steps[0]["options"]["mode"] == "grey"
    assert checked.steps[0]["options"]["max_gain"] == "none"
    assert set(checked.steps[0]["options"]) == {o["name"] for o in kestimage.operations()[2]["options"]}


def test_a_step_that_finds_nothing_is_named(tmp_path):
    black = np.zeros((64, 64, 3), np.uint8)
    with pytest.raises(kestimage.CorrectionError, match=r"step 2 \(balance\)"):
        kestimage.run_profile(black, {"steps": [{"operation": "smooth"}, {"operation": "balance"}]})
