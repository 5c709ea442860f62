"""docs/quality.md and the montages, from the measured rows."""

from __future__ import annotations

import math
import os
import platform

import cv2
import numpy as np

import methods as m
import metrics
import run as runner

DEFAULT = runner.DEFAULT


def _finite(values):
    return [v for v in values if v is not None and not (isinstance(v, float) and math.isnan(v))]


def med(values):
    v = _finite(values)
    return float(np.median(v)) if v else float("nan")


def fmt(value, digits=2, percent=False):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "—"
    if percent:
        return f"{100 * value:.{digits}f} %"
    return f"{value:.{digits}f}"


def _collect(results, job, group=None):
    """{method: [(case, row, ms)]} for one job."""
    table = {}
    for case, rows in results:
        if case[0] != job:
            continue
        for name, row, ms in rows:
            if group is not None:
                kind, name = name
                if kind not in (group, "peer"):
                    continue
            table.setdefault(name, []).append((case, row, ms))
    return table


def _row(cells):
    return "| " + " | ".join(cells) + " |"


def balance_table(results, job="balance"):
    table = _collect(results, job)
    lines = [
        _row(["Method", "error, median", "worst", "refused", "uncast frames changed, median", "worst",
              "clipped, median", "time (ms), median"]),
        _row(["---"] * 8),
    ]
    ranked = []
    for name, entries in table.items():
        cast = [(c, r) for c, r, _ in entries if r["cast"]]
        uncast = [r for c, r, _ in entries if not r["cast"]]
        errors = [r["error"] for _, r in cast]
        ranked.append((med(errors), name))
        found = {}
        for _, r in cast:
            found[r["found_by"]] = found.get(r["found_by"], 0) + 1
        lines.append(_row([
            name,
            fmt(med(errors)) + "°",
            fmt(max(errors)) + "°",
            f"{sum(r['refused'] for _, r in cast)} of {len(cast)}",
            fmt(med([r["error"] for r in uncast])) + "°",
            fmt(max(r["error"] for r in uncast)) + "°",
            fmt(med([r["clipped"] for _, r in cast]), 2, True),
            fmt(med([ms for _, _, ms in entries]), 1),
        ]))
    return lines, table, ranked


def _removed(lit):
    """The median and worst of what is left of the fields against each
    method's own correction of the clean frame."""
    left = _finite([r["field_removed"] for r in lit])
    return fmt(med(left), 3), fmt(max(left, default=float("nan")), 3)


def illumination_tables(results):
    background = _collect(results, "illumination", "background")
    flatfield = _collect(results, "illumination", "flatfield")
    head = ["Method", "detail kept, median", "lowest median of a size", "worst", "field left (CV), median",
            "worst", "micrographs: field left, median", "field removed: left, median", "worst",
            "micrographs: left, median", "colour kept, median",
            "worst", "neutral shift (ΔE), median", "worst", "black lifted, median", "clipped, median", "worst",
            "time (ms)"]
    lines_b = [_row(head), _row(["---"] * len(head))]
    for name, entries in background.items():
        rows = [r for _, r, _ in entries]
        by_size = {}
        for c, r, _ in entries:
            by_size.setdefault(c[1].partition("@")[2], []).append(r["detail"])
        micro = [r for c, r, _ in entries if r["micrograph"]]
        lit = [r for c, r, _ in entries if c[2] != "clean"]
        lines_b.append(_row([
            name,
            fmt(med([r["detail"] for r in rows]), 3), fmt(min(med(v) for v in by_size.values()), 3),
            fmt(min(_finite([r["detail"] for r in rows])), 3),
            fmt(med([r["field_left"] for r in rows]), 3), fmt(max(_finite([r["field_left"] for r in rows])), 3),
            fmt(med([r["field_left"] for r in micro]), 3),
            *_removed(lit),
            fmt(med([r["field_removed"] for r in lit if r["micrograph"]]), 3),
            fmt(med([r["colour_kept"] for r in rows]), 3),
            fmt(min(_finite([r["colour_kept"] for r in rows]), default=float("nan")), 3),
            fmt(med([r["neutral_shift"] for r in rows]), 1),
            fmt(max(_finite([r["neutral_shift"] for r in rows]), default=float("nan")), 1),
            fmt(med([r["black_lift"] for r in rows]), 1),
            fmt(med([r["clipped"] for r in rows]), 2, True), fmt(max(r["clipped"] for r in rows), 2, True),
            fmt(med([ms for _, _, ms in entries]), 1),
        ]))
    head = ["Method", "photographs: PSNR (dB), median", "worst", "clean photographs: PSNR, median",
            "micrographs: field left (CV), median", "worst", "field removed: left, median", "worst",
            "black lifted, median", "neutral shift (ΔE), median",
            "clipped, median", "worst", "time (ms)"]
    lines_f = [_row(head), _row(["---"] * len(head))]
    for name, entries in flatfield.items():
        photos = [r for c, r, _ in entries if not r["micrograph"] and c[2] != "clean"]
        clean = [r for c, r, _ in entries if not r["micrograph"] and c[2] == "clean"]
        micro = [r for c, r, _ in entries if r["micrograph"] and c[2] != "clean"]
        rows = [r for _, r, _ in entries]
        lines_f.append(_row([
            name,
            fmt(med([r["psnr"] for r in photos]), 1), fmt(min(r["psnr"] for r in photos), 1),
            fmt(med([r["psnr"] for r in clean]), 1),
            fmt(med([r["field_left"] for r in micro]), 3),
            fmt(max(_finite([r["field_left"] for r in micro]), default=float("nan")), 3),
            *_removed([r for c, r, _ in entries if c[2] != "clean"]),
            fmt(med([r["black_lift"] for r in rows]), 1),
            fmt(med([r["neutral_shift"] for r in rows]), 1),
            fmt(med([r["clipped"] for r in rows]), 2, True), fmt(max(r["clipped"] for r in rows), 2, True),
            fmt(med([ms for _, _, ms in entries]), 1),
        ]))
    return lines_b, lines_f, background, flatfield


def median_table(results, methods_by_name):
    table = _collect(results, "median")
    levels = sorted({c[2] for c, _ in results if c[0] == "median" and c[2] > 0})
    head = ["Method"] + [f"PSNR at {100 * n:g} % (dB), median" for n in levels] + [
        "worst noisy PSNR", "clean frames: samples changed, median", "worst", "isolated impulse removed",
        "time (ms)"]
    lines = [_row(head), _row(["---"] * len(head))]
    for name, entries in table.items():
        cells = [name]
        for n in levels:
            cells.append(fmt(med([r["psnr"] for c, r, _ in entries if c[2] == n]), 1))
        noisy = [r["psnr"] for c, r, _ in entries if c[2] > 0]
        clean = [r["changed"] for c, r, _ in entries if c[2] == 0]
        cells += [fmt(min(noisy), 1), fmt(med(clean), 3, True), fmt(max(clean), 3, True),
                  "yes" if metrics.isolated_impulse(methods_by_name[name]) else "no",
                  fmt(med([ms for _, _, ms in entries]), 1)]
        lines.append(_row(cells))
    return lines, table


def tone_table():
    import cases

    image = cases.load("astronaut")
    known_options = {o["name"] for op in m.kestimage.operations() if op["name"] == "tone" for o in op["options"]}
    settings = [("contrast", c) for c in range(0, 101, 10)]
    if "contrast_table" in known_options:
        settings = [("contrast", f) for f in (0.5, 0.8, 0.9, 1.0, 1.1, 1.2, 1.5, 2.0, 3.0, 4.0)] + [
            ("contrast_table", c) for c in (0, 49, 50, 51, 100)
        ]
    lines = [_row(["Setting", "samples changed", "mean change (levels)", "clipped"]), _row(["---"] * 4)]
    for option, value in settings:
        out, _ = m.project("tone", **{option: value})(image)
        lines.append(_row([
            f"{option} {value:g}",
            fmt(float(np.mean(out != image)), 1, True),
            fmt(float(np.mean(np.abs(out.astype(np.int16) - image))), 1),
            fmt(metrics.clipped(image, out), 2, True),
        ]))
    return lines


def _panel(image, label, height=220):
    h, w = image.shape[:2]
    panel = cv2.resize(image, (max(1, round(w * height / h)), height), interpolation=cv2.INTER_AREA)
    # Two lines: what the panel is, then what it started from.
    lines = label.split(" (", 1)
    if len(lines) == 2:
        lines[1] = "(" + lines[1]
    bar = np.full((40, panel.shape[1], 3), 255, np.uint8)
    for row, text in enumerate(lines):
        cv2.putText(bar, text, (6, 16 + 17 * row), cv2.FONT_HERSHEY_SIMPLEX, 0.42, (0, 0, 0), 1, cv2.LINE_AA)
    return np.vstack([bar, panel])


def _montage(path, rows):
    """rows: lists of (image, label); each row is one case."""
    rendered = []
    for row in rows:
        panels = [_panel(image, label) for image, label in row]
        rendered.append(np.hstack([np.hstack([p, np.full((p.shape[0], 6, 3), 255, np.uint8)]) for p in panels]))
    width = max(r.shape[1] for r in rendered)
    rendered = [np.hstack([r, np.full((r.shape[0], width - r.shape[1], 3), 255, np.uint8)]) for r in rendered]
    cv2.imwrite(path, np.vstack([np.vstack([r, np.full((8, width, 3), 255, np.uint8)]) for r in rendered]))


def _typical_and_worst(entries, key, larger_is_worse):
    scored = [(r[key], c) for c, r, _ in entries if not (isinstance(r[key], float) and math.isnan(r[key]))]
    scored.sort(key=lambda s: s[0], reverse=not larger_is_worse)
    return scored[len(scored) // 2][1], scored[-1][1]


def montages(out_dir, degrade, job_tables):
    written = []
    for job, (table, key, larger_is_worse, peer, methods_by_name, filter_) in job_tables.items():
        entries = [e for e in table[DEFAULT] if filter_(e)]
        typical, worst = _typical_and_worst(entries, key, larger_is_worse)
        rows = []
        for which, case in (("typical", typical), ("worst", worst)):
            clean, degraded, _ = degrade(case)
            default, _ = methods_by_name[DEFAULT](degraded)
            best, _ = methods_by_name[peer](degraded)
            what = f"{case[1]}, {case[2] if case[0] != 'median' else f'{100 * case[2]:g} % impulses'}"
            rows.append([
                (degraded, f"{which}: before ({what})"),
                (default, "kestimage, package default"),
                (best, peer),
                (clean, "truth (clean frame)"),
            ])
        path = os.path.join(out_dir, f"quality-{job}.png")
        _montage(path, rows)
        written.append((job, os.path.basename(path)))
    return written


def best_peer(table, key, peers, lower_is_better, filter_=lambda e: True):
    scores = [(med([r[key] for c, r, ms in table[p] if filter_((c, r, ms))]), p) for p in peers if p in table]
    scores = [s for s in scores if not math.isnan(s[0])]
    scores.sort(reverse=not lower_is_better)
    return scores[0][1]


def _met(value, goal, at_most=True):
    if math.isnan(value):
        return "–"
    return "met" if (value <= goal if at_most else value >= goal) else "not met"


def goals_table(bal_table, background, flatfield, med_table, med_methods, crop_table=None):
    """The defaults' goals beside their figures, the ceiling where one frame's
    correction has one (the true field divided out)."""
    cast = [r["error"] for c, r, _ in bal_table[DEFAULT] if r["cast"]]
    uncast = [r["error"] for c, r, _ in bal_table[DEFAULT] if not r["cast"]]
    refused = sum(r["refused"] for c, r, _ in bal_table[DEFAULT] if r["cast"])

    def size_low(entries):
        by_size = {}
        for c, r, _ in entries:
            by_size.setdefault(c[1].partition("@")[2], []).append(r["detail"])
        return min(med(v) for v in by_size.values())

    def column(table, name, key, keep=lambda c, r: True):
        return med(_finite([r[key] for c, r, _ in table.get(name, []) if keep(c, r)]))

    photos = lambda c, r: not r["micrograph"] and c[2] != "clean"  # noqa: E731
    micro = lambda c, r: r["micrograph"] and c[2] != "clean"  # noqa: E731
    lit = lambda c, r: c[2] != "clean"  # noqa: E731
    ceiling = runner.TRUE_FIELD
    nothing_psnr = column(flatfield, "doing nothing", "psnr", photos)
    clean_changed = [r["changed"] for c, r, _ in med_table[DEFAULT] if c[2] == 0]
    at5 = lambda name: med([r["psnr"] for c, r, _ in med_table[name] if c[2] == 0.05])  # noqa: E731
    rows = [
        ("white balance", "error over the casts, median", "≤ 0.8°", fmt(med(cast)) + "°", "–",
         _met(med(cast), 0.8)),
        *([("white balance", "error over the casts on crops not designed on, median", "–",
            fmt(med([r["error"] for c, r, _ in crop_table[DEFAULT] if r["cast"]])) + "°", "–", "–")]
          if crop_table else []),
        ("white balance", "cast frames refused", "none", str(refused), "–", "met" if refused == 0 else "not met"),
        ("white balance", "uncast frames changed, median / worst", "< 1°",
         f"{fmt(med(uncast))}° / {fmt(max(uncast))}°", "–",
         "met" if max(uncast) < 1 else ("median met" if med(uncast) < 1 else "not met")),
        ("background", "detail kept, lowest median of a size", "≥ 0.98", fmt(size_low(background[DEFAULT]), 3),
         fmt(size_low(background[ceiling]), 3) if ceiling in background else "–",
         _met(size_low(background[DEFAULT]), 0.98, at_most=False)),
        ("background", "field left (CV), median", "≤ 0.01", fmt(column(background, DEFAULT, "field_left"), 3),
         fmt(column(background, ceiling, "field_left"), 3), _met(column(background, DEFAULT, "field_left"), 0.01)),
        ("background", "field removed: left, median (the scene's own shading not counted)", "–",
         fmt(column(background, DEFAULT, "field_removed", lit), 3),
         fmt(column(background, ceiling, "field_removed", lit), 3), "–"),
        ("background", "colour kept, median", "≥ 0.95", fmt(column(background, DEFAULT, "colour_kept"), 3),
         fmt(column(background, ceiling, "colour_kept"), 3),
         _met(column(background, DEFAULT, "colour_kept"), 0.95, at_most=False)),
        ("flat field", "photographs' PSNR, median", f"≥ doing nothing's ({fmt(nothing_psnr, 1)} dB)",
         fmt(column(flatfield, DEFAULT, "psnr", photos), 1) + " dB",
         fmt(column(flatfield, ceiling, "psnr", photos), 1) + " dB",
         _met(column(flatfield, DEFAULT, "psnr", photos), nothing_psnr, at_most=False)),
        ("flat field", "micrographs' field left (CV), median", "≤ 0.010",
         fmt(column(flatfield, DEFAULT, "field_left", micro), 3),
         fmt(column(flatfield, ceiling, "field_left", micro), 3),
         _met(column(flatfield, DEFAULT, "field_left", micro), 0.010)),
        ("flat field", "micrographs' field removed: left, median", "–",
         fmt(column(flatfield, DEFAULT, "field_removed", micro), 3),
         fmt(column(flatfield, ceiling, "field_removed", micro), 3), "–"),
        ("impulse noise", "clean frames' samples changed, worst", "< 0.1 %", fmt(max(clean_changed), 3, True), "–",
         _met(max(clean_changed), 0.001 - 1e-12)),
        ("impulse noise", "isolated impulse on a flat field", "removed",
         "yes" if metrics.isolated_impulse(med_methods[DEFAULT]) else "no", "–",
         "met" if metrics.isolated_impulse(med_methods[DEFAULT]) else "not met"),
        ("impulse noise", "PSNR at 5 %, median", f"≥ medianBlur 3's ({fmt(at5('medianBlur 3 (OpenCV)'), 1)} dB)",
         fmt(at5(DEFAULT), 1) + " dB", "–", _met(at5(DEFAULT), at5("medianBlur 3 (OpenCV)"), at_most=False)),
    ]
    lines = [_row(["Job", "figure", "goal", "default", "the true field divided out", "goal met"]), _row(["---"] * 6)]
    lines += [_row(list(r)) for r in rows]
    return lines


def write(results, args, seconds, degrade, known, estimate_lines=()):
    out = []
    out.append("# Correction quality\n")
    out.append(
        "What the corrections of the tool, the package and the batches do to real pictures, measured beside the "
        "simple methods a user would otherwise write. Written by `scripts/quality"
        + (" --quick" if args.quick else "")
        + "` (the benchmark is `bench/quality/`); the figures below are from one run, "
        f"{len(results)} cases in {seconds:.0f} s on {args.jobs} processes of one thread each "
        f"({platform.machine()}, Python {platform.python_version()}, OpenCV {cv2.__version__}).\n"
    )
    out.append(
        "Images: scikit-image's bundled photographs (" + ", ".join(__import__("cases").PHOTOGRAPHS) + ") and "
        "micrographs and similar (" + ", ".join(__import__("cases").MICROGRAPHS) + "), at their own size"
        + ("" if args.quick else " and scaled to 2592 × 1944 and 4000 × 3000")
        + ". Every degradation has a known truth: the clean frame. Medians are over the cases; "
        "worst is the worst case. Times are per frame at one thread, the package's call included.\n"
    )
    bal_lines, bal_table, _ = balance_table(results)
    out.append("## White balance\n")
    out.append(
        "Casts of several colour temperatures (3000 K to 10000 K) and green and magenta tints put on every "
        "photograph and the stained slide, and the same frames uncast. *Error*: the angle between the white of "
        "the corrected frame and grey, from the gains the correction put on the frame. A refused frame counts as "
        "left uncorrected. *Uncast frames changed*: the angle of the gains put on a frame with no cast.\n"
    )
    out += bal_lines + [""]
    found = {}
    for c, r, _ in bal_table[DEFAULT]:
        found[r["found_by"]] = found.get(r["found_by"], 0) + 1
    out.append("The default's gains were found by: " + ", ".join(f"{k} ({v})" for k, v in sorted(
        found.items(), key=lambda kv: -kv[1])) + ".\n")
    crop_lines, crop_table, _ = balance_table(results, "balance-crops")
    if crop_table:
        out.append("### On crops not designed on\n")
        out.append(
            f"The same casts on crops of {runner.cases.CROP_SHARE:.0%} of the frame's width and height, at "
            f"{len(runner.cases.CROP_PLACES)} places, of the photographs, the stained slide and the stereo pair's "
            "right frame (not among the images above): the defaults were not tuned on them, so these figures "
            "say how the default does on pictures it has not seen.\n"
        )
        out += crop_lines + [""]
    lines_b, lines_f, background, flatfield = illumination_tables(results)
    out.append("## Background correction\n")
    out.append(
        f"Radial, off-centre and tilted illumination fields (brightest point 1), one with a dark offset of "
        f"{runner.DARK_OFFSET} levels, and clean frames, on every photograph and micrograph. *Detail kept*: the correlation of the "
        "high-pass (the frame minus its Gaussian blur of σ 2) with the clean frame's. *Field left*: the "
        "coefficient of variation of the smooth ratio of the result to the clean frame. *Colour kept*: the "
        "correlation of the CIELAB chroma with the clean frame's on its coloured pixels. *Neutral shift*: the "
        "mean CIELAB chroma given to the clean frame's grey and black areas. *Black lifted*: the mean level "
        "added where the clean frame is black. *Clipped*: samples driven to 0 or 255 that were not there. "
        "*Lowest median of a size*: the lowest of the detail kept's medians at each size (the images' own, "
        "2592 × 1944, 4000 × 3000). The background correction is for bright-field slides and sparse scenes; the "
        "photographs show what it does to a picture it is not for. Field left counts the clean frames too: "
        "any shading of the scene's own that a correction takes away is left as field. *Field removed*: what is "
        "left of a field against the same method's correction of the clean frame (the coefficient of variation "
        "of the smooth ratio of the two results): the scene's own shading that a method takes away counts "
        "for nothing there, as it is taken from both; over the lit cases. *The true field divided out*: "
        "the degradation undone with the field and offset it was made with, which no correction of one frame "
        "knows; its frame is rounded twice all the same (lit, then divided), so its detail kept is the most "
        "any correction can keep.\n"
    )
    out += lines_b + [""]
    out.append("## Single-frame flat field\n")
    out.append(
        "The same cases. On photographs the PSNR against the clean frame (doing nothing is the floor); on "
        "micrographs the field left. One frame cannot always tell the light from the scene; where it "
        "cannot, a flat-field frame (`kestimage calibrate --estimate`) is the remedy.\n"
    )
    out += lines_f + [""]
    med_methods = known(runner.MEDIAN_METHODS)
    med_lines, med_table = median_table(results, med_methods)
    out.append("## Impulse noise (switching median)\n")
    out.append(
        "Salt and pepper on 0.1 %, 1 % and 5 % of the samples of photographs and micrographs, and the clean "
        "frames. *Samples changed* on clean frames is the harm done to a frame with no noise; *isolated "
        "impulse removed*: one 255 on a flat grey field gone, nothing else moved.\n"
    )
    out += med_lines + [""]
    out += list(estimate_lines)
    out.append("## Tone contrast\n")
    out.append("What each contrast setting does to the astronaut photograph.\n")
    out += tone_table() + [""]

    bal_methods = known(runner.BALANCE_METHODS)
    peers_b = ["gray-world (numpy)", "shades-of-grey p=6 (numpy)", "white-patch 1 % (numpy)", "max-RGB (numpy)",
               "OpenCV xphoto SimpleWB", "OpenCV xphoto GrayworldWB", "OpenCV xphoto LearningBasedWB"]
    illum_peers = [p for p in runner.ILLUMINATION_PEERS if p != "doing nothing"]
    photo = lambda e: not e[1]["micrograph"] and e[0][2] != "clean"  # noqa: E731
    shaded = lambda e: e[0][2] != "clean"  # noqa: E731
    jobs = {
        "balance": (bal_table, "error", True,
                    best_peer(bal_table, "error", peers_b, True, lambda e: e[1]["cast"]), bal_methods,
                    lambda e: e[1]["cast"]),
        "background": (background, "detail", False, best_peer(background, "detail", illum_peers, False, shaded),
                       known(runner.BACKGROUND_METHODS), shaded),
        "flatfield": (flatfield, "psnr", False, best_peer(flatfield, "psnr", illum_peers, False, photo),
                      known(runner.FLATFIELD_METHODS), photo),
        "denoise": (med_table, "psnr", False,
                    best_peer(med_table, "psnr", ["medianBlur 3 (OpenCV)", "medianBlur 5 (OpenCV)",
                                                  "medianBlur 3 where |v - median| > 40 (OpenCV)"], False,
                              lambda e: e[0][2] > 0),
                    med_methods, lambda e: e[0][2] > 0),
    }
    goal_lines = goals_table(bal_table, background, flatfield, med_table, med_methods, crop_table)
    out[3:3] = ["## The defaults against their goals\n",
                "The hosts' defaults (the tool's, the package's and the batches') against the goals they were "
                "designed to, from the tables below; beside them the true field divided out, the most a "
                "correction of one frame could reach on the same cases.\n"] + goal_lines + [""]
    out.append("## Montages\n")
    out.append("The typical (median) and the worst case of the default for each job: the frame before, the "
               "package's default, the best peer of the table, and the truth.\n")
    for job, name in montages(args.out, degrade, jobs):
        out.append(f"### {job}\n\n![{job}: typical and worst case]({name})\n")
    with open(os.path.join(args.out, "quality.md"), "w") as f:
        f.write("\n".join(out) + "\n")
