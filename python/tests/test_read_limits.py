"""The package reads files as the tool does: limits from the header before
decoding (keywords to raise them), only regular files, damaged data refused
unless accepted."""

import os
import threading

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")

from kestimage import batch  # noqa: E402
from kestimage._batch_files import ImageFileError, read_image  # noqa: E402


def test_limits_are_keywords_named_in_the_refusal(tmp_path):
    path = str(tmp_path / "frame.png")
    assert cv2.imwrite(path, np.full((48, 64, 3), 90, np.uint8))
    cases = [
        ({"max_pixels": 3000}, "too large: 64 x 48 claimed, limit 3000 pixels (max_pixels=)"),
        ({"max_side": 50}, "too large: 64 x 48 claimed, limit 50 a side (max_side=)"),
        ({"max_file_size": 10}, "bytes, limit 10 (max_file_size=)"),
    ]
    for limits, said in cases:
        with pytest.raises(ImageFileError, match=said.replace("(", r"\(").replace(")", r"\)")):
            read_image(path, **limits)
    assert read_image(path, max_pixels=3072, max_side=64).shape == (48, 64, 3)


def test_a_fifo_is_refused_without_blocking_and_damage_unless_accepted(tmp_path):
    fifo = str(tmp_path / "fifo.png")
    os.mkfifo(fifo)
    result = {}
    reader = threading.Thread(target=lambda: result.update(error=pytest.raises(ImageFileError, read_image, fifo)))
    reader.start()
    reader.join(10)
    assert not reader.is_alive(), "reading a FIFO blocked"
    assert "is a FIFO (named pipe)" in str(result["error"].value)

    ok, data = cv2.imencode(".jpg", np.random.default_rng(1).integers(0, 255, (256, 256, 3), np.uint8))
    cut = tmp_path / "cut.jpg"
    cut.write_bytes(data.tobytes()[: len(data) // 2] + b"\xff\xd9")
    with pytest.raises(ImageFileError, match=r"damaged: the JPEG decoder says .* \(accept_damaged=True"):
        read_image(cut)
    assert read_image(cut, accept_damaged=True).shape == (256, 256, 3)
    summary = batch.run([str(cut)], tmp_path / "out", "smooth")
    assert "damaged" in summary.failed[str(cut)]
