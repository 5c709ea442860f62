#!/bin/bash
# Decode + encode of the sample files (make_samples.py) through each I/O
# library at 1 job and at all cores, its peak memory, and its start-up: the
# shared libraries a small program linking it loads and the time of its
# --version. Prints a Markdown table; results are in bench/io/README.md.
#   bench/io/measure.sh SAMPLE_FOLDER [WORK_FOLDER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
samples=${1:?usage: measure.sh SAMPLE_FOLDER [WORK_FOLDER]}
work=${2:-$(mktemp -d)}
cores=$(nproc)
mkdir -p "$work"
build() {
    local flags
    read -r -a flags <<<"$(pkg-config --cflags --libs "${@:3}")"
    g++ -O2 -std=c++17 "-D$2" "$here/codecs.cpp" -o "$work/$1" "${flags[@]}" -pthread
}
build opencv KEST_IO_OPENCV opencv4 exiv2
build oiio KEST_IO_OIIO OpenImageIO
build vips KEST_IO_VIPS vips

# The mean of 50 runs of --version, in milliseconds.
startup() {
    local start end
    "$1" --version >/dev/null
    start=$(date +%s%N)
    for _ in $(seq 50); do "$1" --version >/dev/null; done
    end=$(date +%s%N)
    echo "scale=1; ($end - $start) / 50 / 1000000" | bc
}

echo "| library | kind | jobs | seconds | files/s | peak MB |"
echo "| --- | --- | --- | --- | --- | --- |"
for library in opencv oiio vips; do
    for kind in jpeg tiff; do
        for jobs in 1 "$cores"; do
            out="$work/out-$library-$kind"
            rm -rf "$out"
            mkdir -p "$out"
            sync
            # The files read once before, so that every library reads them from the cache.
            cat "$samples/$kind"/* >/dev/null
            result=$(/usr/bin/time -f '%M' -o "$work/time" "$work/$library" "$jobs" "$out" "$samples/$kind"/*)
            seconds=$(echo "$result" | awk '{print $3}')
            count=$(find "$samples/$kind" -type f | wc -l)
            echo "| $library | $kind | $jobs | $seconds | $(echo "scale=1; $count / $seconds" | bc) | $(($(cat "$work/time") / 1024)) |"
            rm -rf "$out"
        done
    done
done
echo
echo "| library | shared libraries loaded | --version (ms) |"
echo "| --- | --- | --- |"
for library in opencv oiio vips; do
    echo "| $library | $(LD_TRACE_LOADED_OBJECTS=1 "$work/$library" | grep -c '=>') | $(startup "$work/$library") |"
done
