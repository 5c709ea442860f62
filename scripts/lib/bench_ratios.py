"""The ratio table of scripts/bench, from Google Benchmark JSON files.

Arguments: COUNT=FILE pairs, one per thread count (0: OpenCV's default).
Prints, per row, the library's median time over its peer's at each count.
"""
import json
import sys

# Operation, benchmark, peer, peer benchmark, goal (the ratio to stay at or below).
ROWS = [
    ("DWTBkgndCorrect 2560 x 1920", "BM_DWTBkgndCorrect/2560/1920",
     "to HSV, split, 3 x 3 blur, merge, to BGR", "BM_HsvBlur_OpenCV/2560/1920", 2.0),
    ("DFTFlatFielding 640 x 480", "BM_DFTFlatFielding/640/480",
     "nine cv::dft 512 x 512 complex doubles", "BM_NineDFTs_OpenCV", 0.6),
    ("DFTFlatFielding 2592 x 1944", "BM_DFTFlatFielding/2592/1944",
     "itself at 640 x 480", "BM_DFTFlatFielding/640/480", 1.2),
    ("HorzFlip 3 channels 2592 x 1944", "BM_HorzFlip/3",
     "cv::flip into a second buffer", "BM_HorzFlip_OpenCV/3", 1.0),
    ("MidValueFilter 512 x 512 uniform noise", "BM_MidValueFilter/0",
     "cv::medianBlur 3 x 3", "BM_MidValueFilter_OpenCVMedian3/0", 4.0),
]

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def medians(path):
    with open(path, encoding="utf-8") as f:
        report = json.load(f)
    times = {}
    for run in report["benchmarks"]:
        if run.get("aggregate_name") == "median":
            times[run["run_name"]] = run["real_time"] * TO_MS[run["time_unit"]]
    return report["context"], times


def main(arguments):
    columns = []
    context = None
    for argument in arguments:
        count, path = argument.split("=", 1)
        context, times = medians(path)
        columns.append(("default" if count == "0" else count, times))
    if context:
        print(f"{context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz, "
              f"load average {', '.join(f'{x:.1f}' for x in context.get('load_avg', []))} "
              f"at the last run; medians in ms\n")
    header = "| operation | peer | " + " | ".join(
        f"{name} thread{'s' if name != '1' else ''}" for name, _ in columns) + " | goal |"
    print(header)
    print("|" + "---|" * (3 + len(columns)))
    for operation, benchmark, peer, peer_benchmark, goal in ROWS:
        cells = []
        for _, times in columns:
            if benchmark in times and peer_benchmark in times:
                own, other = times[benchmark], times[peer_benchmark]
                cells.append(f"{own / other:.2f} x ({own:.2f} / {other:.2f})")
            else:
                cells.append("-")
        print(f"| {operation} | {peer} | " + " | ".join(cells) + f" | <= {goal} x |")


if __name__ == "__main__":
    main(sys.argv[1:])
