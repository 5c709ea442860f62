"""The README's example runs as shown and writes its pictures."""

import os
import subprocess
import sys

import cv2
import numpy as np

import kestimage

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "examples", "correct_photos.py")


def test_example_writes_corrected_photographs(tmp_path):
    # The package this run tests, wherever the example runs.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(kestimage.__file__))))
    result = subprocess.run(
        [sys.executable, EXAMPLE], cwd=tmp_path, env=env, capture_output=True, text=True, check=True
    )
    # The photograph's own white reaches the top in every channel: the white
    # point finds no cast to take away (red, whose white stops at 250, a
    # step of 1/64 from the others).
    assert "coffee: gains red, green, blue 1.015625 1.0 1.0" in result.stdout
    assert "coffee: white-point levels" in result.stdout
    for name in ("coffee", "slide"):
        before = cv2.imread(str(tmp_path / f"{name}.png"))
        after = cv2.imread(str(tmp_path / f"{name}-corrected.png"))
        assert before is not None and after is not None and before.shape == after.shape
        assert not np.array_equal(before, after)
    # No cast was put on: the cup's rim keeps its colour.
    rim_before = cv2.imread(str(tmp_path / "coffee.png"))[40:60, 250:300].reshape(-1, 3).mean(axis=0)
    rim_after = cv2.imread(str(tmp_path / "coffee-corrected.png"))[40:60, 250:300].reshape(-1, 3).mean(axis=0)
    assert abs(np.ptp(rim_after) - np.ptp(rim_before)) < 3
