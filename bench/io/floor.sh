#!/bin/bash
# The tool's flip, balance and background on the sample files
# (make_samples.py: 100 JPEGs and 100 16-bit TIFFs of 2592 x 1944) beside the
# floor, a plain read + write of the same files through the same codecs at
# the same number of jobs (floor.cpp), at 1 job and at all cores. Prints a
# Markdown table of seconds and ratios; results are in bench/io/README.md.
#   bench/io/floor.sh KESTIMAGE SAMPLE_FOLDER [WORK_FOLDER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=${1:?usage: floor.sh KESTIMAGE SAMPLE_FOLDER [WORK_FOLDER]}
samples=${2:?usage: floor.sh KESTIMAGE SAMPLE_FOLDER [WORK_FOLDER]}
work=${3:-$(mktemp -d)}
cores=$(nproc)
mkdir -p "$work"
read -r -a flags <<<"$(pkg-config --cflags --libs opencv4)"
g++ -O2 -std=c++17 "$here/floor.cpp" -o "$work/floor" "${flags[@]}" -pthread

# Seconds of one run of the command, its outputs in a fresh folder.
seconds() {
    rm -rf "$work/out"
    mkdir -p "$work/out"
    cat "$samples/$kind"/* >/dev/null
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo "scale=3; ($end - $start) / 1000000000" | bc
}

echo "| files | jobs | floor (s) | flip (s) | flip / floor | balance (s) | balance / floor | background (s) | background / floor |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"
for kind in jpeg tiff; do
    for jobs in 1 "$cores"; do
        # The tool writes a JPEG at its input's quality: the samples' 90.
        floor=$(seconds "$work/floor" "$jobs" 90 "$work/out" "$samples/$kind"/*)
        row="| $kind | $jobs | $floor"
        for command in "flip --horizontal" balance background; do
            # shellcheck disable=SC2086  # the subcommand and its flag
            took=$(seconds "$tool" $command "$samples/$kind" -o "$work/out" --jobs "$jobs" -q -f)
            row="$row | $took | $(echo "scale=2; $took / $floor" | bc)"
        done
        echo "$row |"
    done
done
rm -rf "$work/out"
