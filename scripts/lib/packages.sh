# shellcheck shell=bash disable=SC2034  # the lists are read by the scripts that source this
# Sourced by the scripts: installs Debian packages that are missing, once.
# Safe to run again: installed packages are left alone.

kest_install_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# What building and testing the library needs.
KEST_BUILD_PACKAGES=(cmake g++ make pkg-config binutils libopencv-dev libgtest-dev libbenchmark-dev xvfb xauth
    libcli11-dev nlohmann-json3-dev libexiv2-dev
    pybind11-dev python3-dev python3-numpy python3-pytest python3-opencv python3-imageio python3-skimage python3-scipy
    python3-dask python3-distributed
    # pip install of the package from a clone (setup.py runs CMake) and its tests in fresh venvs
    python3-setuptools python3-wheel python3-pip python3-venv git
    # the view page (python3 -m kestimage view) and its tests in a real browser
    python3-aiohttp python3-selenium chromium chromium-driver)
# What building the kestimage tool alone needs (scripts/demo).
KEST_TOOL_PACKAGES=(cmake g++ make pkg-config libopencv-dev libcli11-dev nlohmann-json3-dev libexiv2-dev)
# The I/O libraries' comparison (bench/io/measure.sh) and the tool checked on
# its samples' metadata.
KEST_IO_BENCH_PACKAGES=(libopenimageio-dev libvips-dev libexiv2-dev libimage-exiftool-perl bc time)
# The format and lint stage: the formatter of the root .clang-format, the
# shell linter, git for the list of tracked files, and mypy with numpy (whose
# types it reads) for the Python package.
KEST_LINT_PACKAGES=(clang-format shellcheck git mypy python3-numpy)
# The clang++ build of the suite. clang++ compiles against g++'s standard
# library (of the newest GCC it finds), so that library's headers come too;
# nothing in the build uses OpenMP, so no libomp.
KEST_CLANG_PACKAGES=(clang libstdc++-12-dev)
# The memory check of the test suite (g++ brings the sanitizer runtimes).
KEST_CHECK_PACKAGES=(valgrind)
# The fuzz build: clang with libFuzzer and its sanitizer runtimes, and the
# symbolizer that puts function names and lines into its reports.
KEST_FUZZ_PACKAGES=(clang libclang-rt-14-dev llvm-14)
