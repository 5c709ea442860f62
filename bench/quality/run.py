"""The quality benchmark: every job's cases through the project's corrections
(the package at its defaults and at candidate settings) and the peers, side
by side, with the time of each; writes docs/quality.md and the montages.

    PYTHONPATH=build/python python3 bench/quality/run.py [--quick] [--jobs 4] [--out docs]
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import time
import zlib

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import estimate  # noqa: E402
import methods as m  # noqa: E402
import metrics  # noqa: E402

DEFAULT = "kestimage (default)"

BALANCE_METHODS = {
    DEFAULT: m.project("balance"),
    "kestimage estimate=white-point": m.project("balance", estimate="white-point"),
    "kestimage estimate=bright-regions": m.project("balance", estimate="bright-regions"),
    "kestimage estimate=bright-regions fallback=grey-world": m.project(
        "balance", estimate="bright-regions", fallback="grey-world"
    ),
    "kestimage estimate=bright-regions fallback=white-patch": m.project(
        "balance", estimate="bright-regions", fallback="white-patch"
    ),
    "kestimage estimate=shades-of-grey": m.project("balance", estimate="shades-of-grey"),
    "gray-world (numpy)": m.grey_world,
    "shades-of-grey p=6 (numpy)": m.shades_of_grey,
    "white-patch 1 % (numpy)": m.white_patch,
    "max-RGB (numpy)": m.max_rgb,
    "OpenCV xphoto SimpleWB": m.xphoto("simple"),
    "OpenCV xphoto GrayworldWB": m.xphoto("grayworld"),
    "OpenCV xphoto LearningBasedWB": m.xphoto("learning"),
}
# The crops held out from the design: the default beside the simple peers.
CROP_METHODS = {
    name: BALANCE_METHODS[name]
    for name in [DEFAULT, "gray-world (numpy)", "shades-of-grey p=6 (numpy)", "white-patch 1 % (numpy)",
                 "max-RGB (numpy)"]
}
ILLUMINATION_PEERS = {
    "Gaussian division (OpenCV)": m.gaussian_division,
    "rolling ball (scikit-image)": m.rolling_ball_light,
    "polynomial surface, degree 3 (numpy)": m.polynomial_surface,
    "morphological top-hat (OpenCV)": m.top_hat,
    "doing nothing": m.nothing,
}
# The ceiling beside the peers: the degradation undone with the field and the
# offset it was made with, which no correction of one frame knows. Its frame
# is still rounded twice (lit, then divided): what any correction keeps at
# best.
TRUE_FIELD = "the true field divided out (the ceiling, not a method)"
BACKGROUND_METHODS = {
    DEFAULT: m.project("background"),
    "kestimage method=wavelet (most levels, colour kept)": m.project("background", method="wavelet"),
    "kestimage method=wavelet levels=auto keep_colour=False (the object's)": m.project(
        "background", method="wavelet", levels="auto", keep_colour=False
    ),
    "kestimage method=wavelet no_blur": m.project("background", method="wavelet", no_blur=True),
    **ILLUMINATION_PEERS,
}
FLATFIELD_METHODS = {
    DEFAULT: m.project("flatfield"),
    "kestimage method=frequency": m.project("flatfield", method="frequency"),
    "kestimage method=frequency mode=grey": m.project("flatfield", method="frequency", mode="grey"),
    "kestimage method=frequency mode=grey grey_own_level=False (the object's grey case)": m.project(
        "flatfield", method="frequency", mode="grey", grey_own_level=False
    ),
    "kestimage method=frequency mode=colour": m.project("flatfield", method="frequency", mode="colour"),
    **ILLUMINATION_PEERS,
}
MEDIAN_METHODS = {
    DEFAULT: m.project("denoise"),
    "kestimage threshold=none (the switching median, the library's filter)": m.project("denoise", threshold="none"),
    "medianBlur 3 (OpenCV)": m.median_blur(3),
    "medianBlur 5 (OpenCV)": m.median_blur(5),
    "medianBlur 3 where |v - median| > 40 (OpenCV)": m.thresholded_median(40),
    "doing nothing": m.nothing,
}


def known(methods_by_name):
    """The methods whose options this build of the package takes."""
    import kestimage

    ops = {op["name"]: {o["name"] for o in op["options"]} for op in kestimage.operations()}
    kept = {}
    for name, method in methods_by_name.items():
        operation = getattr(method, "operation", None)
        if operation and not set(method.options) <= ops.get(operation, set()):
            continue
        kept[name] = method
    return kept


def timed(method, image):
    start = time.perf_counter()
    out, info = method(image)
    return out, info, (time.perf_counter() - start) * 1000


# The cases of each job, as small descriptions that a worker rebuilds.


# At camera sizes a few of the degradations: the images' own sizes take them
# all, the camera sizes show what changes with the size.
CAMERA_CASTS = ["none", "3000K", "8000K", "green"]
CAMERA_FIELDS = ["clean", "radial", "off-centre", "radial+offset"]


def balance_cases(quick):
    out = []
    for label in labels(cases.PHOTOGRAPHS + ["immunohistochemistry"], quick):
        for cast in CAMERA_CASTS if "@" in label else ["none"] + list(cases.CASTS):
            out.append(("balance", label, cast))
    return out


def crop_cases(quick):
    """Casts on crops of the images, the default not designed on them: "name#top,left"."""
    places = cases.CROP_PLACES[:2] if quick else cases.CROP_PLACES
    return [
        ("balance-crops", f"{name}#{top:g},{left:g}", cast)
        for name in cases.CROP_IMAGES
        for top, left in places
        for cast in ["none"] + list(cases.CASTS)
    ]


def illumination_cases(quick):
    out = []
    for label in labels(cases.PHOTOGRAPHS + cases.MICROGRAPHS, quick):
        for kind in CAMERA_FIELDS if "@" in label else ["clean"] + cases.FIELDS + ["radial+offset"]:
            out.append(("illumination", label, kind))
    return out


def median_cases(quick):
    out = []
    for label in labels(cases.PHOTOGRAPHS + cases.MICROGRAPHS[:2], quick):
        for noise in [0, 0.001, 0.01, 0.05]:
            out.append(("median", label, noise))
    return out


def labels(names, quick):
    """"name" for each image at its own size, "name@WxH" at the camera sizes."""
    sizes = [] if quick else cases.CAMERA_SIZES
    return [label for name in names for label in [name] + [f"{name}@{w}x{h}" for w, h in sizes]]


_frames = {}


def frame(label):
    if label not in _frames:
        name, _, size = label.partition("@")
        name, _, place = name.partition("#")
        image = cases.load(name)
        if place:
            image = cases.cropped(image, tuple(map(float, place.split(","))))
        if size:
            width, height = map(int, size.split("x"))
            image = cases.scaled(image, (width, height))
        _frames.clear()
        _frames[label] = image
    return _frames[label]


# The dark offset of the "radial+offset" cases, in levels.
DARK_OFFSET = 18


def degrade(case):
    job, label, kind = case
    clean = frame(label)
    if job in ("balance", "balance-crops"):
        gains = (1, 1, 1) if kind == "none" else cases.CASTS[kind]
        return clean, cases.cast(clean, gains), gains
    if job == "illumination":
        if kind == "clean":
            return clean, clean.copy(), None
        f = cases.field(clean.shape, kind.split("+")[0])
        return clean, cases.lit(clean, f, DARK_OFFSET if "offset" in kind else 0), None
    # The same noise in every run (Python's hash of a string changes with each run).
    seed = zlib.crc32(label.encode()) % 1000 + int(kind * 1e4)
    return clean, cases.impulses(clean, kind, seed), None


def undone(clean, degraded, kind):
    """The degraded frame divided by the field it was lit with, its offset
    taken off first; the clean frame as it is."""
    start = time.perf_counter()
    if kind == "clean":
        out = degraded.copy()
    else:
        f = cases.field(clean.shape, kind.split("+")[0])
        offset = DARK_OFFSET if "offset" in kind else 0
        out = np.clip((degraded.astype(np.float32) - offset) / f[:, :, None] + 0.5, 0, 255).astype(np.uint8)
    return out, (time.perf_counter() - start) * 1000


def measure(case):
    cv2.setNumThreads(1)
    if case[0] == "estimate":
        return estimate.measure(case)
    job, label, kind = case
    clean, degraded, truth = degrade(case)
    rows = []
    if job in ("balance", "balance-crops"):
        for name, method in known(BALANCE_METHODS if job == "balance" else CROP_METHODS).items():
            out, info, ms = timed(method, degraded)
            row = metrics.balance(degraded, out, truth, clean)
            row.update(refused="refused" in info, found_by=info.get("method"))
            rows.append((name, row, ms))
    elif job == "illumination":
        micro = label.split("@")[0] in cases.MICROGRAPHS
        for group, table in (("background", BACKGROUND_METHODS), ("flatfield", FLATFIELD_METHODS)):
            for name, method in known(table).items():
                if group == "flatfield" and name in ILLUMINATION_PEERS:
                    continue  # measured once, under the background job
                out, info, ms = timed(method, degraded)
                row = metrics.illumination(clean, degraded, out)
                row.update(refused="refused" in info, micrograph=micro)
                if kind != "clean":
                    row["field_removed"] = metrics.field_removed(clean, method(clean)[0], out)
                rows.append(((group, name) if name not in ILLUMINATION_PEERS else ("peer", name), row, ms))
        out, ms = undone(clean, degraded, kind)
        row = metrics.illumination(clean, degraded, out)
        row.update(refused=False, micrograph=micro)
        if kind != "clean":
            row["field_removed"] = metrics.field_removed(clean, clean, out)
        rows.append((("peer", TRUE_FIELD), row, ms))
    else:
        for name, method in known(MEDIAN_METHODS).items():
            out, info, ms = timed(method, degraded)
            rows.append((name, metrics.impulse(clean, degraded, out), ms))
    return case, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the images at their own size only (about a minute)")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "..", "docs"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    start = time.time()
    all_cases = (
        balance_cases(args.quick) + crop_cases(args.quick) + illumination_cases(args.quick) + median_cases(args.quick)
    )
    # Big frames first, so that the pool ends together.
    all_cases.sort(key=lambda c: "@" not in c[1])
    # The stacks of the flat-field estimate take longest: first.
    all_cases = estimate.experiments(args.quick) + all_cases
    with multiprocessing.get_context("fork").Pool(args.jobs) as pool:
        results = pool.map(measure, all_cases, chunksize=1)
    import report

    timing = estimate.time_all_cores()
    estimate.montage(os.path.join(args.out, "quality-estimate.png"))
    estimate_lines = estimate.report(results, timing, "quality-estimate.png")
    report.write(results, args, time.time() - start, degrade, known, estimate_lines)
    print(f"wrote {os.path.join(args.out, 'quality.md')} in {time.time() - start:.0f} s")


if __name__ == "__main__":
    main()
