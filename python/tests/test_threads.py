"""Threads correct frames at once: the GIL is released during every library
call. Only the results are checked here; the speed-up is measured by
python/bench/overhead.py."""

import threading

import numpy as np

import kestimage


def run_in_threads(work, count):
    results = [None] * count
    errors = []

    def target(i):
        try:
            results[i] = work(i)
        except BaseException as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=target, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    return results


def test_threads_get_the_single_thread_results(photo, slide):
    frames = [photo, slide]
    expected = [kestimage.correct_background(frame, method="wavelet") for frame in frames]
    results = run_in_threads(lambda i: kestimage.correct_background(frames[i % 2], method="wavelet"), 4)
    for i, result in enumerate(results):
        assert np.array_equal(result, expected[i % 2])


def test_one_object_shared_by_threads_takes_turns(photo):
    kest = kestimage.Kest()
    expected = kestimage.flat_field_gain(photo, method="frequency", max_gain=None)
    results = run_in_threads(lambda i: kest.flat_field_gain(photo), 4)
    assert all(np.array_equal(result, expected) for result in results)
