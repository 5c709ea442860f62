"""The package's overhead over the C++ calls, on 2592 x 1944 frames.

Each correction runs on the same pixels in the same process: through
kestimage (in place where it can, as a C++ host works) and as the plain C++
call timed in C++ (build/python/kest_python_bench, built with the
benchmarks), both with OpenCV on one thread and timed in the calling
thread's CPU time, so that other load on the machine counts for neither.
Prints the fastest and the median of each and their ratios; then, in wall
time, two calls one after the other against two threads at once.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/overhead.py [--repeats N]
"""

import argparse
import statistics
import threading
import time

import cv2
import numpy as np
import skimage.data

import kest_python_bench
import kestimage

WIDTH, HEIGHT = 2592, 1944


def frame():
    """A real photograph scaled up to 2592 x 1944, blue, green, red."""
    photo = np.ascontiguousarray(skimage.data.coffee()[..., ::-1])
    return cv2.resize(photo, (WIDTH, HEIGHT), interpolation=cv2.INTER_CUBIC)


def python_calls(gain, writable_gain, maps):
    return {
        "white_balance": lambda img: kestimage.white_balance(img),
        # The library's own defaults, as the C++ calls use them.
        "correct_background": lambda img: kestimage.correct_background(img, inplace=True, fit=False),
        "flat_field_gain": lambda img: kestimage.flat_field_gain(img, out=maps, max_gain=None),
        "two_point_gain": lambda img: kestimage.two_point_gain(img, out=maps),
        "apply_gain": lambda img: kestimage.apply_gain(img, gain, inplace=True),
        "apply_gain, writable map": lambda img: kestimage.apply_gain(img, writable_gain, inplace=True),
        "smooth": lambda img: kestimage.smooth(img, inplace=True),
        "flip": lambda img: kestimage.flip(img, 1, inplace=True),
    }


def time_python(call, original, repeats):
    seconds = []
    work = original.copy()
    for _ in range(repeats):
        work[...] = original
        start = time.thread_time()
        call(work)
        seconds.append(time.thread_time() - start)
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    import warnings

    warnings.simplefilter("ignore")  # what the background correction says of the frame's padding
    original = frame()
    opencv_threads = cv2.getNumThreads()
    cv2.setNumThreads(1)  # the library's OpenCV is cv2's
    gain = kestimage.two_point_gain(cv2.GaussianBlur(original, (0, 0), 50))
    # A map kept for every frame, as a host keeps it: read-only, so that
    # apply_gain checks its gains on the first call only.
    gain.flags.writeable = False
    print(f"{WIDTH} x {HEIGHT}, fastest and median of {args.repeats} calls (thread CPU ms)")
    print(f"{'operation':<26}{'C++ min':>10}{'Python':>10}{'ratio':>8}{'C++ med':>10}{'Python':>10}{'ratio':>8}")
    maps = np.empty_like(gain)  # the maps' output, reused as a C++ host reuses its buffer
    for name, call in python_calls(gain, gain.copy(), maps).items():
        # Call by call in turn, so that both sides see the same machine load.
        cpp, py = [], []
        work = original.copy()
        # The C++ maps are written into an array the caller owns; apply_gain
        # reads the gain map (not changed by it).
        target = np.array(gain) if name.startswith("apply_gain") else np.empty_like(gain)
        for _ in range(args.repeats):
            cpp += kest_python_bench.time_call(name.split(",")[0], original, work, target, 1)
            py += time_python(call, original, 1)
        c, p = min(cpp) * 1e3, min(py) * 1e3
        cm, pm = statistics.median(cpp) * 1e3, statistics.median(py) * 1e3
        print(f"{name:<26}{c:>10.2f}{p:>10.2f}{p / c:>8.3f}{cm:>10.2f}{pm:>10.2f}{pm / cm:>8.3f}")

    for opencv_threads in (opencv_threads, 1):
        cv2.setNumThreads(opencv_threads)  # the library's OpenCV is cv2's
        for name in ("correct_background", "flat_field_gain"):
            call = getattr(kestimage, name)
            one = two = float("inf")
            for _ in range(3):
                one = min(one, threaded(call, original, 1))
                two = min(two, threaded(call, original, 2))
            print(f"{name} twice, OpenCV on {opencv_threads} threads: one after the other {one * 1e3:.0f} ms, "
                  f"in two threads {two * 1e3:.0f} ms ({two / one:.2f} of it)")


def threaded(call, img, threads):
    """Seconds for two calls, in one thread or in two at once."""
    if threads == 1:
        start = time.perf_counter()
        call(img)
        call(img)
        return time.perf_counter() - start
    workers = [threading.Thread(target=call, args=(img,)) for _ in range(2)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


if __name__ == "__main__":
    main()
