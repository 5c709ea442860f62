"""Batches on a cluster that fails: a worker killed mid-batch loses no frame
and no exit code, workers without kestimage and a cluster without workers
stop the batch with their messages, within the timeout."""

import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")
distributed = pytest.importorskip("distributed")

from kestimage import batch  # noqa: E402


def _cluster(tmp_path, workers):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address=":0", local_directory=str(tmp_path / "dask"),
        )  # fmt: skip


def _frames(folder, count):
    folder.mkdir()
    rng = np.random.default_rng(3)
    for i in range(count):
        frame = rng.integers(30, 200, (480, 640, 3), dtype=np.uint8)
        assert cv2.imwrite(str(folder / f"f{i:02}.png"), frame)
    return sorted(str(p) for p in folder.iterdir())


def test_a_worker_killed_mid_batch_loses_nothing(tmp_path):
    files = _frames(tmp_path / "in", 24)
    quiet = batch.run(files, tmp_path / "quiet", "background")
    assert quiet.ok
    with _cluster(tmp_path, 2) as cluster, distributed.Client(cluster, set_as_default=False) as client:
        pids = sorted(client.run(os.getpid).values())
        out = tmp_path / "out"

        def kill_when_started():
            # Once frames are written, and so some results sit on the worker.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and (not out.exists() or len(os.listdir(out)) < 4):
                time.sleep(0.01)
            os.kill(pids[0], signal.SIGKILL)

        killer = threading.Thread(target=kill_when_started)
        killer.start()
        summary = batch.run(files, out, "background", scheduler=client)
        killer.join()
    assert summary.as_dict()["done"] == len(files), summary.records
    assert summary.ok and summary.workers_lost == 1
    for name in os.listdir(tmp_path / "quiet"):
        assert (out / name).read_bytes() == (tmp_path / "quiet" / name).read_bytes(), name


def test_no_workers_and_workers_without_kestimage_are_named_within_the_timeout(tmp_path, capsys):
    files = _frames(tmp_path / "in", 2)
    with _cluster(tmp_path, 0) as cluster, distributed.Client(cluster, set_as_default=False) as client:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="no workers joined the scheduler .* in 1 s"):
            batch.run(files, tmp_path / "out", "smooth", scheduler=client, worker_timeout=1)
        assert time.monotonic() - started < 10
        assert "waiting for workers" in capsys.readouterr().err

        # A worker whose Python finds no kestimage (no PYTHONPATH to the build).
        environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        worker = subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", cluster.scheduler_address, "--nthreads", "1",
             "--no-nanny", "--local-directory", str(tmp_path / "bare")],
            env=environment, cwd=str(tmp_path), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )  # fmt: skip
        try:
            with pytest.raises(RuntimeError, match=r"worker tcp://\S+ cannot import kestimage \(ModuleNotFoundError"):
                batch.run(files, tmp_path / "out", "smooth", scheduler=client, worker_timeout=30)
        finally:
            worker.terminate()
            worker.wait(10)
    assert not (tmp_path / "out").exists() or not os.listdir(tmp_path / "out")
