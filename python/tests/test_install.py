"""The package as pip installs it, from a clone of the repository: into a
fresh virtual environment, as a wheel into a second one, and editable into a
third, each offline with Debian's setuptools and the system's numpy."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    shutil.which("git") is None or shutil.which("cmake") is None or not (ROOT / ".git").exists(),
    reason="needs git, cmake and the repository",
)


def run(*command, cwd=None):
    # Away from the build tree's package, which the tests' PYTHONPATH names.
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env.setdefault("KEST_BUILD_JOBS", "4")
    done = subprocess.run([str(part) for part in command], cwd=cwd, env=env, capture_output=True, text=True)
    assert done.returncode == 0, f"{command} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


def venv(path):
    run(sys.executable, "-m", "venv", "--system-site-packages", path)
    return path / "bin" / "python"


def project_version():
    for line in (ROOT / "CMakeLists.txt").read_text().splitlines():
        if line.startswith("project(KestImage VERSION "):
            return line.split()[2]
    raise AssertionError("no project version in CMakeLists.txt")


PROBE = (
    "import importlib.metadata, numpy, kestimage; "
    "kestimage.flip(numpy.zeros((2, 2), numpy.uint8), 0); "
    "print(kestimage.__version__, importlib.metadata.version('kestimage'), kestimage.__file__)"
)


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    work = tmp_path_factory.mktemp("pip")
    run("git", "clone", "--quiet", ROOT, work / "src")
    return work


def test_pip_install_from_a_clone_then_its_wheel_and_an_editable_install(clone):
    version = project_version()
    source = clone / "src"

    installed = venv(clone / "env")
    run(installed, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet", source)
    got, metadata, location = run(installed, "-c", PROBE, cwd=clone).split()
    assert (got, metadata) == (version, version)
    assert location.startswith(str(clone / "env")), location
    assert run(installed, "-m", "pip", "show", "kestimage").splitlines()[1] == f"Version: {version}"

    # The wheel, built from the same clone, installs and runs on its own.
    run(installed, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps", "--quiet",
        "-w", clone / "wheels", source)
    (wheel,) = (clone / "wheels").glob("kestimage-*.whl")
    assert wheel.name.startswith(f"kestimage-{version}-cp3")
    second = venv(clone / "env-wheel")
    run(second, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet", wheel)
    got, metadata, location = run(second, "-c", PROBE, cwd=clone).split()
    assert (got, metadata) == (version, version)
    assert location.startswith(str(clone / "env-wheel")), location
    assert (Path(location).parent / "py.typed").exists() and (Path(location).parent / "_core.pyi").exists()

    # Editable: the package imports from the clone's sources.
    editable = venv(clone / "env-edit")
    run(editable, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet", "-e", source)
    got, metadata, location = run(editable, "-c", PROBE, cwd=clone).split()
    assert (got, metadata) == (version, version)
    assert location == str(source / "python" / "kestimage" / "__init__.py")


def test_cmake_in_a_venv_without_numpy_says_so_and_builds_no_package(tmp_path):
    run(sys.executable, "-m", "venv", "--without-pip", tmp_path / "bare")
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["VIRTUAL_ENV"] = str(tmp_path / "bare")
    env["PATH"] = f"{tmp_path / 'bare' / 'bin'}{os.pathsep}{env['PATH']}"
    done = subprocess.run(
        ["cmake", "-S", ROOT, "-B", tmp_path / "build", "-DKEST_BUILD_TESTS=OFF", "-DKEST_BUILD_BENCH=OFF",
         "-DKEST_BUILD_TOOLS=OFF"],
        env=env, capture_output=True, text=True,
    )
    assert done.returncode == 0, done.stderr
    said = " ".join(done.stderr.split())
    assert f"The active virtual environment ({tmp_path / 'bare'}) has no numpy" in said, said
    cache = (tmp_path / "build" / "CMakeCache.txt").read_text()
    assert "KEST_BUILD_PYTHON:BOOL=OFF" in cache
    assert "Python3_EXECUTABLE:FILEPATH=/usr/bin/python3" not in cache
