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

This module is the one place of the package that reads and writes image files,
through the kestimage tool's own file front end (``kestimage._core``): the rest
of the package takes and returns numpy arrays. Its parts live in private
modules: scheduling (``_batch_schedule``), files (``_batch_files``),
calibration (``_batch_calibration``) and the corrections of one frame
(``_batch_operations``).
"""

from __future__ import annotations

from ._batch_calibration import SAMPLE_FRAMES, calibrate, evenly_sampled, save_estimate
from ._batch_files import IMAGE_EXTENSIONS  # noqa: F401 - batch.IMAGE_EXTENSIONS, as before
from ._batch_files import (
    ImageFileError,
    image_files,
    read_gain_map,
    read_image,
    save_gain_map,
    write_image,
)
from ._batch_operations import OPERATIONS
from ._batch_schedule import BatchInterrupted, Summary, correct, run

__all__ = [
    "OPERATIONS",
    "SAMPLE_FRAMES",
    "BatchInterrupted",
    "ImageFileError",
    "Summary",
    "calibrate",
    "correct",
    "evenly_sampled",
    "image_files",
    "read_gain_map",
    "read_image",
    "run",
    "save_estimate",
    "save_gain_map",
    "write_image",
]

# The public names are this module's, for help(), doctest and pickles.
for _public in (BatchInterrupted, ImageFileError, Summary, calibrate, correct, evenly_sampled, image_files,
                read_gain_map, read_image, run, save_estimate, save_gain_map, write_image):  # fmt: skip
    _public.__module__ = __name__
del _public
