"""The package's overhead over the C++ calls, on 2592 x 1944 frames.

Each correction runs on the same pixels in the same process: through
kestimage (in place where it can, as a C++ host works) and as the plain C++
call timed in C++ (build/python/kest_python_bench, built with the
benchmarks). Prints the median of each and the ratio; then two threads
against one on the background correction.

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


def python_calls(gain):
    return {
        "white_balance": lambda img: kestimage.white_balance(img),
        "correct_background": lambda img: kestimage.correct_background(img, inplace=True),
        "flat_field_gain": lambda img: kestimage.flat_field_gain(img),
        "two_point_gain": lambda img: kestimage.two_point_gain(img),
        "apply_gain": lambda img: kestimage.apply_gain(img, gain, inplace=True),
        "smooth": lambda img: kestimage.smooth(img, inplace=True),
        "flip": lambda img: kestimage.flip(img, 1, inplace=True),
    }


def time_python(call, original, repeats):
    seconds = []
    work = original.copy()
    for _ in range(repeats):
        work[...] = original
        start = time.perf_counter()
        call(work)
        seconds.append(time.perf_counter() - start)
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    import warnings

    warnings.simplefilter("ignore", RuntimeWarning)  # 2592 x 1944 is not flattened
    original = frame()
    gain = kestimage.two_point_gain(cv2.GaussianBlur(original, (0, 0), 50))
    print(f"{WIDTH} x {HEIGHT}, median of {args.repeats} calls (ms)")
    print(f"{'operation':<20}{'C++':>10}{'Python':>10}{'ratio':>8}")
    for name, call in python_calls(gain).items():
        # Interleaved rounds, so that both sides see the same machine load.
        cpp, py = [], []
        for _ in range(3):
            cpp += kest_python_bench.time_call(name, original, gain, args.repeats // 3 + 1)
            py += time_python(call, original, args.repeats // 3 + 1)
        c, p = statistics.median(cpp) * 1e3, statistics.median(py) * 1e3
        print(f"{name:<20}{c:>10.2f}{p:>10.2f}{p / c:>8.3f}")

    frames = [original.copy(), original.copy()]
    start = time.perf_counter()
    for img in frames:
        kestimage.correct_background(img)
    one = time.perf_counter() - start
    threads = [threading.Thread(target=kestimage.correct_background, args=(img,)) for img in frames]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    two = time.perf_counter() - start
    print(f"two background corrections: one thread {one * 1e3:.0f} ms, two threads {two * 1e3:.0f} ms "
          f"({two / one:.2f} of one)")


if __name__ == "__main__":
    main()
