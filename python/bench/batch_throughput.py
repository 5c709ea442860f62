"""Frames per second of kestimage.batch on one thread, on all threads and on a
LocalCluster of two worker processes, with the check that all of them give the
same results, byte for byte.

Two figures per scheduler:
  files   batch.run: PNG files read, corrected and written atomically;
  memory  batch.correct on frames made on the workers, reduced to a digest
          per frame (no file I/O, nothing but the correction and a shift).

    PYTHONPATH=build/python /usr/bin/python3 python/bench/batch_throughput.py \\
        [--frames 200] [--width 1920] [--height 1080] [--operation background]
"""

import argparse
import functools
import hashlib
import os
import sys
import tempfile
import time

import cv2
import dask
import dask.array as da
import distributed
import numpy as np
import skimage.data

from kestimage import batch


@functools.lru_cache(maxsize=None)
def base_frame(width, height):
    """A real photograph, upscaled to the frame size, with a blue cast and a
    fall-off towards the corners like a camera's."""
    photo = cv2.resize(skimage.data.astronaut()[..., ::-1], (width, height), interpolation=cv2.INTER_CUBIC)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    r2 = ((x - width / 2) / width) ** 2 + ((y - height / 2) / height) ** 2
    light = (1.0 - 0.8 * r2)[..., None] * np.float32([1.1, 1.0, 0.85])
    return np.clip(photo * light, 0, 255).astype(np.uint8)


def frame(base, index):
    """The index-th frame: the photograph moved a little and lit a little
    differently, so that no two frames are the same."""
    moved = np.roll(base, (index * 3, index * 7), axis=(0, 1))
    return cv2.convertScaleAbs(moved, alpha=1.0, beta=(index % 11) - 5)


def frame_block(block, width, height):
    # Each process makes the photograph once: no task waits for another's
    # data, so the cluster's workers share the frames evenly.
    return frame(base_frame(width, height), int(block[0]))[np.newaxis]


def digest_block(block):
    return np.array([hashlib.sha256(block[0].tobytes()).hexdigest()], dtype=object)


def in_memory(base, count, operation, scheduler):
    indices = da.arange(count, chunks=1)
    frames = indices.map_blocks(
        frame_block, base.shape[1], base.shape[0], new_axis=[1, 2, 3],
        chunks=((1,) * count,) + tuple((s,) for s in base.shape),
        dtype=np.uint8, meta=np.empty((0, 0, 0, 0), np.uint8),
    )  # fmt: skip
    corrected = batch.correct(frames, operation)
    digests = corrected.map_blocks(
        digest_block, drop_axis=[1, 2, 3], chunks=((1,) * count,), dtype=object, meta=np.empty((0,), object)
    )
    started = time.perf_counter()
    if isinstance(scheduler, distributed.Client):
        result = scheduler.compute(digests).result()
    else:
        result = digests.compute(scheduler="threads")
    return list(result), time.perf_counter() - started


def on_files(inputs, output, operation, scheduler):
    summary = batch.run([inputs], output, operation, scheduler=scheduler)
    if not summary.ok:
        sys.exit(f"{operation}: not every frame was done: {summary.failed}")
    digests = []
    for name in sorted(os.listdir(output)):
        with open(os.path.join(output, name), "rb") as file:
            digests.append(hashlib.sha256(file.read()).hexdigest())
    return digests, summary.seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1080)
    parser.add_argument("--operation", default="background", choices=batch.OPERATIONS[:-1])
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster")
    args = parser.parse_args()

    cores = os.cpu_count()
    base = base_frame(args.width, args.height)
    # The workers import the package from where this process found it, and
    # this file by its name.
    package = os.path.dirname(os.path.dirname(os.path.abspath(batch.__file__)))
    here = os.path.dirname(os.path.abspath(__file__))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [package, here, os.environ.get("PYTHONPATH")]))

    with tempfile.TemporaryDirectory(prefix="kest-batch-") as work:
        inputs = os.path.join(work, "in")
        os.mkdir(inputs)
        for index in range(args.frames):
            cv2.imwrite(os.path.join(inputs, f"{index:04d}.png"), frame(base, index), [cv2.IMWRITE_PNG_COMPRESSION, 1])
        print(f"{args.frames} frames of {args.width} x {args.height}, {args.operation}, {cores} cores")

        # One core per frame everywhere: OpenCV's own threads stay out.
        cv2.setNumThreads(1)
        results = {}

        def measure(name, scheduler, threads=None):
            with dask.config.set(num_workers=threads):
                memory, memory_seconds = in_memory(base, args.frames, args.operation, scheduler)
                files, file_seconds = on_files(inputs, os.path.join(work, f"out-{len(results)}"), args.operation, scheduler)
            results[name] = (memory, files)
            print(
                f"  {name:<46} memory {args.frames / memory_seconds:7.1f} frames/s   "
                f"files {args.frames / file_seconds:7.1f} frames/s",
                flush=True,
            )

        measure("1 thread", None, 1)
        measure(f"{cores} threads", None)
        # Dask's nanny starts its workers with MALLOC_TRIM_THRESHOLD_ set, which
        # turns off glibc's adaptive mmap threshold: every large working image
        # of a correction is then mapped afresh. Measured both ways; the one
        # without the variable first, before the nanny puts it into this
        # process's environment for the next.
        spawn = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
        untrimmed = {key: value for key, value in spawn.items() if key != "MALLOC_TRIM_THRESHOLD_"}
        threads_each = max(1, cores // args.workers)
        for label, environ in (("without MALLOC_TRIM_THRESHOLD_", untrimmed), ("Dask's default workers", spawn)):
            with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}), distributed.LocalCluster(
                n_workers=args.workers, threads_per_worker=threads_each, processes=True,
                host="127.0.0.1", dashboard_address=":0", local_directory=os.path.join(work, "dask"),
            ) as cluster, distributed.Client(cluster, set_as_default=False) as client:  # fmt: skip
                client.run(cv2.setNumThreads, 1)
                # Warm the workers: the package imported, the photograph made.
                client.run(lambda: __import__("kestimage.batch"))
                client.run(base_frame, args.width, args.height)
                measure(f"cluster {args.workers} x {threads_each}, {label}", client)
        reference = next(iter(results.values()))
        same = all(result == reference for result in results.values())
        print(f"identical results on every scheduler: {'yes' if same else 'NO'}")
        return 0 if same else 1


if __name__ == "__main__":
    # The functions go to the workers as those of the module batch_throughput
    # (not of __main__), so each worker process keeps its own photograph.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import batch_throughput

    sys.exit(batch_throughput.main())
