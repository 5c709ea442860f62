"""The build step of pyproject.toml: the compiled module kestimage._core is
built by the project's own CMake (the library, the file front end and the
bindings, as the CMake route builds them), for the Python that runs pip.

The version is the CMake project's (CMakeLists.txt), read here for the
package's metadata and compiled into the module as kestimage.__version__.
KEST_CMAKE_ARGS adds arguments to the configure step (for example
"-DCMAKE_BUILD_TYPE=Debug"); KEST_BUILD_JOBS sets the parallel build jobs.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*KestImage\s+VERSION\s+([0-9][0-9.]*)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt has no project(KestImage VERSION ...)")
    return found.group(1)


def pybind11_hint() -> list:
    """Where pybind11's CMake files are when it came from the registry (an
    isolated build); Debian's pybind11-dev is found by CMake itself."""
    try:
        import pybind11
    except ImportError:
        return []
    return [f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"]


class CMakeBuild(build_ext):
    """Configures and builds the CMake target kest_python_core, then puts the
    module where setuptools packs it (or beside the sources, for pip's
    editable install)."""

    def build_extension(self, ext: Extension) -> None:
        if shutil.which("cmake") is None:
            raise RuntimeError("building kestimage needs CMake 3.25 or newer (Debian: cmake)")
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKEST_BUILD_PYTHON=ON",
            "-DKEST_BUILD_TESTS=OFF",
            "-DKEST_BUILD_BENCH=OFF",
            "-DKEST_BUILD_TOOLS=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        configure += pybind11_hint()
        configure += shlex.split(os.environ.get("KEST_CMAKE_ARGS", ""))
        jobs = os.environ.get("KEST_BUILD_JOBS") or str(os.cpu_count() or 1)
        subprocess.run(configure, check=True)
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", "kest_python_core", "-j", jobs], check=True
        )
        built = sorted((build_dir / "python" / "kestimage").glob("_core*.so"))
        if not built:
            raise RuntimeError(f"CMake built no kestimage/_core module in {build_dir}")
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    ext_modules=[Extension("kestimage._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Away from the CMake route's build/ folder.
    options={"build": {"build_base": "build-pip"}},
)
