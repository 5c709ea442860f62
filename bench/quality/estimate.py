"""The flat-field estimate from ordinary frames: stacks of real crops (of
scikit-image's photographs and micrographs) under known fields, estimated by
the package's multi-frame estimate and by its peers, side by side.

Each frame is b_i x F x scene_i (+ a dark offset and shot noise), 8-bit; the
scenes are crops at random places, scales and flips. Forty frames are fitted
(as disjoint subsets of N frames), ten more are held out."""

from __future__ import annotations

import time

import cv2
import numpy as np
import scipy.fft

import cases
import kestimage
from kestimage import _core

# The stacks' crops come from these (the motorcycle, added to the other
# jobs later, is not among them: the stacks stay those the figures were
# first measured on).
SOURCES = ["astronaut", "chelsea", "coffee", "rocket", "camera"] + cases.MICROGRAPHS
SIZES = [(512, 512), (1024, 768)]
FIELDS = ["off-centre cos4", "tilted x radial"]
NOISES = ["clean", "offset 10 + shot noise"]
COUNTS = [1, 5, 10, 20, 40]
FITTED = 40
HELD_OUT = 10
OFFSET = 10.0
ELECTRONS_PER_LEVEL = 4.0
# Each channel's fall-off as a power of the grey one, blue green red.
CHANNEL_POWERS = (1.3, 1.0, 0.75)


def field(size, kind: str) -> np.ndarray:
    """The grey field, 1 at its brightest: an off-centre cos^4 fall-off to 60 %
    in the farthest corner, or a tilted plane times a radial fall-off."""
    width, height = size
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    if kind == "off-centre cos4":
        cx, cy = 0.58 * width, 0.45 * height
        r2 = (x - cx) ** 2 + (y - cy) ** 2
        far = max((px - cx) ** 2 + (py - cy) ** 2 for px in (0, width - 1) for py in (0, height - 1))
        focal2 = far / (1 / np.sqrt(0.6) - 1)
        f = 1 / (1 + r2 / focal2) ** 2
    else:
        u = x / (width - 1) * 2 - 1
        v = y / (height - 1) * 2 - 1
        f = (1 + 0.2 * (0.8 * u + 0.6 * v)) * (1 - 0.3 * (u * u + v * v) / 2)
    return f / f.max()


def truth(size, kind: str, colour: bool) -> np.ndarray:
    f = field(size, kind)
    planes = [f**p for p in CHANNEL_POWERS] if colour else [f]
    return np.dstack(planes).astype(np.float32)


def scenes(size, count: int, seed: int, colour: bool):
    """Crops of the sources at random places, scales and flips, 8-bit."""
    rng = np.random.default_rng(seed)
    width, height = size
    images = [cases.load(name) for name in SOURCES]
    out = []
    for i in range(count):
        image = images[(i + seed) % len(images)]
        h, w = image.shape[:2]
        scale = max(width / w, height / h) * rng.uniform(1.05, 2.0)
        big = cv2.resize(image, (int(np.ceil(w * scale)), int(np.ceil(h * scale))), interpolation=cv2.INTER_CUBIC)
        y0 = rng.integers(0, big.shape[0] - height + 1)
        x0 = rng.integers(0, big.shape[1] - width + 1)
        crop = big[y0 : y0 + height, x0 : x0 + width]
        if rng.random() < 0.5:
            crop = crop[:, ::-1]
        if rng.random() < 0.5:
            crop = crop[::-1]
        crop = np.ascontiguousarray(crop)
        if not colour:
            crop = cv2.cvtColor(crop, cv2.COLOR_BGR2GRAY)[:, :, None]
        out.append(crop.astype(np.float32))
    return out


def stack(size, kind: str, colour: bool, noisy: bool, seed: int):
    """The frames (8-bit), each frame's lit scene b_i x scene_i, the truth."""
    rng = np.random.default_rng(seed + 1)
    f = truth(size, kind, colour)
    frames, lit = [], []
    for scene in scenes(size, FITTED + HELD_OUT, seed, colour):
        b = rng.uniform(0.75, 1.0)
        value = b * f * scene
        if noisy:
            value = rng.poisson(value * ELECTRONS_PER_LEVEL) / ELECTRONS_PER_LEVEL + OFFSET
        frame = np.clip(np.round(value), 0, 255).astype(np.uint8)
        frames.append(frame if colour else frame[:, :, 0])
        lit.append(b * scene)
    return frames, lit, f


# The methods: each takes the frames and returns the flat field (H x W x C,
# mean 1 per channel) and the dark offset it found (None: it finds none).


def _mean_one(flat: np.ndarray) -> np.ndarray:
    flat = flat.astype(np.float64)
    if flat.ndim == 2:
        flat = flat[:, :, None]
    return flat / flat.reshape(-1, flat.shape[2]).mean(axis=0)


def kest_estimate(frames, dark: bool):
    out = _core.estimate_flat_field(np.stack(frames), estimate_dark=dark)
    offset = float(np.mean(out["dark"])) if dark else None
    return _mean_one(out["flat"]), offset


def old_estimate(frames, dark: bool):
    """What calibrate --estimate did: the frames' median through the
    single-frame frequency-domain estimate (no gain cap)."""
    median = np.median(np.stack(frames), axis=0).astype(np.uint8)
    grey = median.ndim == 2
    colour = np.dstack([median] * 3) if grey else median
    try:
        gain = kestimage.flat_field_gain(colour, max_gain=None)
    except kestimage.CorrectionError:
        return _mean_one(np.ones(median.shape[:2] + ((1,) if grey else (3,)), np.float32)), None
    flat = 1 / np.maximum(gain, 1e-6)
    return _mean_one(flat[:, :, 1:2] if grey else flat), None


def median_gaussian(frames, dark: bool):
    median = np.median(np.stack(frames), axis=0).astype(np.float32)
    sigma = max(median.shape[:2]) / 16
    smooth = cv2.GaussianBlur(median, (0, 0), sigma, borderType=cv2.BORDER_REFLECT)
    return _mean_one(smooth), None


def nothing(frames, dark: bool):
    shape = frames[0].shape[:2] + ((1,) if frames[0].ndim == 2 else (frames[0].shape[2],))
    return np.ones(shape), None


# BaSiC's approximate fit (Peng et al., Nature Communications 2017),
# reimplemented here from the paper's description: the stack (downsampled to
# 128 x 128) split into a low-rank part, the flat field
# (sparse in the DCT domain) times per-frame levels plus a dark field, and a
# sparse residual, by an inexact augmented Lagrangian; the L1 of the residual
# reweighted between fits; the penalties from the DCT of the mean image.


def _dct2(a):
    return scipy.fft.dctn(a, norm="ortho", axes=(0, 1))


def _idct2(a):
    return scipy.fft.idctn(a, norm="ortho", axes=(0, 1))


def _shrink(a, t):
    return np.maximum(a - t, 0) + np.minimum(a + t, 0)


def _basic_alm(d, lam, lam_dark, weight, darkfield, max_iter=500, tol=1e-6):
    """d: p x q x n. Returns the low-rank part, the residual, the dark field."""
    p, q, n = d.shape
    m = p * q
    dm = d.reshape(m, n)
    w2 = weight.reshape(m, n)
    norm_two = np.linalg.svd(dm, compute_uv=False)[0]
    y1 = np.zeros_like(dm)
    ent1, ent2 = 1.0, 10.0
    a_hat = np.zeros((m, n))
    e_hat = np.zeros((m, n))
    w_hat = np.zeros((p, q))
    mu = 12.5 / norm_two
    mu_bar = mu * 1e7
    rho = 1.5
    d_norm = np.linalg.norm(dm)
    a_coeff = np.ones(n)
    a_offset = np.zeros(m)
    b_uplimit = dm.min()
    inmask = np.zeros((p, q), bool)
    inmask[round(p / 6) : round(p * 5 / 6), round(q / 6) : round(q * 5 / 6)] = True
    inmask = inmask.ravel()
    for _ in range(max_iter):
        w_idct = _idct2(w_hat).ravel()
        a_hat = np.outer(w_idct, a_coeff) + a_offset[:, None]
        temp_w = ((dm - a_hat - e_hat + y1 / mu) / ent1).mean(axis=1).reshape(p, q)
        w_hat = _shrink(w_hat + _dct2(temp_w), lam / (ent1 * mu))
        w_idct = _idct2(w_hat).ravel()
        a_hat = np.outer(w_idct, a_coeff) + a_offset[:, None]
        e_hat = _shrink(e_hat + (dm - a_hat - e_hat + y1 / mu) / ent1, w2 / (ent1 * mu))
        r1 = dm - e_hat
        a_coeff = np.maximum(r1.mean(axis=0) / max(r1.mean(), 1e-12), 0)
        if darkfield:
            valid = np.nonzero(a_coeff < 1)[0]
            if valid.size:
                b_coeff = (r1[inmask][:, valid].mean(axis=0) - r1[~inmask][:, valid].mean(axis=0)) / r1.mean()
                k = valid.size
                ac = a_coeff[valid]
                t1, t2, t3, t4 = (ac**2).sum(), ac.sum(), b_coeff.sum(), (ac * b_coeff).sum()
                t5 = t2 * t3 - k * t4
                b_offset = 0.0 if t5 == 0 else (t1 * t3 - t2 * t4) / t5
                b_offset = min(max(b_offset, 0.0), b_uplimit / max(w_idct.mean(), 1e-12))
                b_field = b_offset * w_idct.mean() - b_offset * w_idct
                a1_offset = r1[:, valid].mean(axis=1) - ac.mean() * w_idct
                a1_offset -= a1_offset.mean()
                offset = a1_offset - a1_offset.mean() - b_field
                w_offset = _shrink(_dct2(offset.reshape(p, q)), lam_dark / (ent2 * mu))
                offset = _shrink(_idct2(w_offset).ravel(), lam_dark / (ent2 * mu))
                a_offset = offset + b_field
        z1 = dm - a_hat - e_hat
        y1 = y1 + mu * z1
        mu = min(mu * rho, mu_bar)
        if np.linalg.norm(z1) / d_norm < tol:
            break
    return a_hat.reshape(p, q, n), e_hat.reshape(p, q, n), a_offset.reshape(p, q)


def basic_plane(planes, darkfield, working=128, max_reweight=10, epsilon=0.1, reweight_tol=1e-3):
    """One channel: planes (n of h x w, float) -> flat (h x w, mean 1), dark."""
    h, w = planes[0].shape
    d = np.dstack([cv2.resize(p, (working, working), interpolation=cv2.INTER_LINEAR) for p in planes])
    d = d.astype(np.float64)
    mean_d = d.mean(axis=2)
    mean_d /= mean_d.mean()
    w_mean = np.abs(_dct2(mean_d)).sum()
    lam = w_mean / 400 * 0.5
    lam_dark = w_mean / 400 * 0.2
    weight = np.ones_like(d)
    flat_last = np.ones((working, working))
    dark_last = np.zeros((working, working))
    a = np.zeros_like(d)
    offset = np.zeros((working, working))
    for _ in range(max_reweight):
        a, e, offset = _basic_alm(d, lam, lam_dark, weight, darkfield)
        e_norm = e / (a.mean(axis=2, keepdims=True) + 1e-6)
        weight = 1 / (np.abs(e_norm) + epsilon)
        weight = weight * weight.size / weight.sum()
        temp = a.mean(axis=2) - offset
        flat_now = temp / temp.mean()
        mad_flat = np.abs(flat_now - flat_last).sum() / np.abs(flat_last).sum()
        diff = np.abs(offset - dark_last).sum()
        mad_dark = 0.0 if diff < 1e-7 else diff / max(np.abs(dark_last).sum(), 1e-6)
        flat_last, dark_last = flat_now, offset
        if max(mad_flat, mad_dark) <= reweight_tol:
            break
    shading = a.mean(axis=2) - offset
    flat = cv2.resize(shading.astype(np.float32), (w, h), interpolation=cv2.INTER_LINEAR)
    dark = cv2.resize(offset.astype(np.float32), (w, h), interpolation=cv2.INTER_LINEAR)
    return flat / flat.mean(), dark


def basic(frames, dark: bool):
    if len(frames) < 2:
        raise ValueError("BaSiC needs two frames or more")
    as3 = [f[:, :, None] if f.ndim == 2 else f for f in frames]
    flats, darks = [], []
    for c in range(as3[0].shape[2]):
        flat, d = basic_plane([f[:, :, c].astype(np.float32) for f in as3], dark)
        flats.append(flat)
        darks.append(d)
    return _mean_one(np.dstack(flats)), (float(np.mean(darks)) if dark else None)


METHODS = {
    "kestimage estimate_flat_field": kest_estimate,
    "calibrate --estimate before (median + single-frame estimate)": old_estimate,
    "median of frames + Gaussian blur": median_gaussian,
    "BaSiC (numpy reimplementation)": basic,
    "doing nothing": nothing,
}


# The metrics.


def field_error(estimate: np.ndarray, true: np.ndarray):
    """RMS and maximum of estimate / truth - 1, both at mean 1 per channel."""
    e = _mean_one(estimate) / _mean_one(true) - 1
    return float(np.sqrt(np.mean(e * e))), float(np.abs(e).max())


def held_out_cv(frames, lit, flat, offset, block=16):
    """The held-out frames corrected by the estimate, over their lit scenes:
    the coefficient of variation of that ratio over 16 x 16 blocks (the
    residual field), averaged over frames and channels."""
    cvs = []
    for frame, scene in zip(frames, lit):
        frame = frame.astype(np.float64)
        if frame.ndim == 2:
            frame = frame[:, :, None]
        corrected = (frame - (offset or 0.0)) / flat
        h, w = frame.shape[:2]
        hb, wb = h // block, w // block
        for c in range(frame.shape[2]):
            num = corrected[: hb * block, : wb * block, c].reshape(hb, block, wb, block).sum(axis=(1, 3))
            den = scene[: hb * block, : wb * block, c].reshape(hb, block, wb, block).sum(axis=(1, 3))
            keep = den > 0.05 * den.mean()
            ratio = num[keep] / den[keep]
            cvs.append(ratio.std() / ratio.mean())
    return float(np.mean(cvs))


def experiments(quick: bool):
    sizes = SIZES[:1] if quick else SIZES
    out = []
    for size in sizes:
        for colour in (False, True):
            for kind in FIELDS:
                for noise in NOISES:
                    out.append(("estimate", size, (colour, kind, noise, quick)))
    return out


def counts(quick: bool):
    return [5, 20] if quick else COUNTS


def subsets(n: int, quick: bool):
    """Disjoint subsets of the fitted frames: up to four of each size."""
    return 1 if quick else min(4, FITTED // n)


def measure(case):
    _, size, (colour, kind, noise, quick) = case
    seed = 7 + 100 * FIELDS.index(kind) + 10 * NOISES.index(noise) + (1000 if colour else 0) + size[0]
    noisy = noise != "clean"
    frames, lit, true = stack(size, kind, colour, noisy, seed)
    held_frames, held_lit = frames[FITTED:], lit[FITTED:]
    rows = []
    for n in counts(quick):
        for name, method in METHODS.items():
            results = []
            for s in range(subsets(n, quick)):
                subset = frames[s * n : (s + 1) * n]
                start = time.perf_counter()
                try:
                    flat, offset = method(subset, noisy)
                except ValueError:
                    results = None
                    break
                ms = (time.perf_counter() - start) * 1000
                rms, worst = field_error(flat, true)
                cv = held_out_cv(held_frames, held_lit, flat, offset)
                results.append((rms, worst, cv, offset, ms))
            if results is None:
                rows.append((n, name, None))
                continue
            mean = lambda k: float(np.mean([r[k] for r in results]))  # noqa: E731
            offsets = [r[3] for r in results]
            rows.append(
                (
                    n,
                    name,
                    {
                        "rms": mean(0),
                        "max": mean(1),
                        "cv": mean(2),
                        "offset": None if offsets[0] is None else float(np.mean(offsets)),
                        "ms": mean(4),
                    },
                )
            )
    return case, rows


def time_all_cores(repeats=3):
    """The package's estimate and the BaSiC reimplementation's fit on the same
    40 grey frames of 512 x 512, the package on all cores (best of a few)."""
    cv2.setNumThreads(cv2.getNumberOfCPUs())
    frames, _, _ = stack((512, 512), FIELDS[0], False, False, 7)
    frames = frames[:FITTED]
    ours = []
    for _ in range(repeats):
        start = time.perf_counter()
        kest_estimate(frames, False)
        ours.append(time.perf_counter() - start)
    start = time.perf_counter()
    basic(frames, False)
    theirs = time.perf_counter() - start
    cv2.setNumThreads(1)
    return min(ours) * 1000, theirs * 1000, cv2.getNumberOfCPUs()


NEW = "kestimage estimate_flat_field"
BASIC = "BaSiC (numpy reimplementation)"


def _pct(v):
    return "–" if v is None else f"{100 * v:.1f} %"


def report(results, timing, montage_name=None):
    """The section of docs/quality.md: the goals per N, then a table per experiment."""
    table = {}
    for case, rows in results:
        if case[0] != "estimate":
            continue
        _, size, (colour, kind, noise, _) = case
        for n, name, row in rows:
            table.setdefault((size, colour, kind, noise), {}).setdefault(n, {})[name] = row
    out = [
        "## Flat field estimated from ordinary frames\n",
        "Stacks of 50 real crops (at random places, scales and flips) of the photographs and micrographs under a "
        "known field: an off-centre cos⁴ fall-off to 60 % in the farthest corner, or a tilted plane times a radial "
        "fall-off; grey, and colour with a different fall-off per channel (the grey field to the powers 1.3, 1 "
        "and 0.75 in blue, green and red); clean, or with a dark offset of 10 levels and shot noise (4 electrons "
        "a level); each frame at its own brightness (0.75 to 1). 40 frames are fitted, as disjoint subsets of N "
        "frames (up to four subsets of each N, their figures averaged), 10 more are held out. *Field RMS / max*: "
        "of estimate / truth − 1, both at mean 1 per channel. *Held-out CV*: the held-out frames corrected "
        "by the estimate (its dark offset taken off) over their lit scenes, the coefficient of variation of that "
        "ratio over 16 × 16 blocks (the field left). *Offset*: the dark offset found (the methods that look "
        "for one). Times at one thread; BaSiC is the approximate fit of Peng et al. (2017), reimplemented in "
        "numpy/scipy for this benchmark from the paper's description (on a 128 × 128 grid, the frames unsorted as BaSiCPy's default, "
        "reweighted L1, its automatic penalties; its dark field where the frames have an offset). "
        "The old estimate is what `calibrate --estimate` did before: the frames' median through the "
        "single-frame frequency-domain estimate.\n",
    ]
    if montage_name:
        out.append(f"![The estimate on a colour stack with a dark offset]({montage_name})\n")
    ns = sorted({n for exp in table.values() for n in exp})
    out.append("### Goals, over the experiments\n")
    out.append("| N | estimate's field RMS (mean) | BaSiC's | worst ratio estimate / BaSiC | goal | offset error, worst (levels) |")
    out.append("|---|---|---|---|---|---|")
    for n in ns:
        ours = [exp[n][NEW]["rms"] for exp in table.values() if n in exp]
        theirs = [exp[n][BASIC] for exp in table.values() if n in exp]
        offsets = [abs(exp[n][NEW]["offset"] - OFFSET) for exp in table.values()
                   if n in exp and exp[n][NEW]["offset"] is not None]
        if all(t is not None for t in theirs) and theirs:
            ratios = [o / t["rms"] for o, t in zip(ours, theirs)]
            worst = max(ratios)
            limit = 0.8 if n >= 20 else 1.0
            goal = f"≤ {limit:g}: {'met' if worst <= limit else 'not met'}"
            basic_mean = _pct(float(np.mean([t["rms"] for t in theirs])))
            worst_text = f"{worst:.2f}"
        else:
            basic_mean, worst_text, goal = "cannot run", "–", "–"
        out.append(f"| {n} | {_pct(float(np.mean(ours)))} | {basic_mean} | {worst_text} | {goal} | "
                   + (f"{max(offsets):.2f}" if offsets else "–") + " |")
    ours_ms, basic_ms, cpus = timing
    out.append("")
    out.append(f"Time at 40 grey frames of 512 × 512: the package's estimate {ours_ms:.0f} ms on all "
               f"{cpus} cores (the call from Python included), BaSiC's fit {basic_ms:.0f} ms: "
               f"{ours_ms / basic_ms:.3f} of it (goal ≤ 0.1: {'met' if ours_ms <= 0.1 * basic_ms else 'not met'}).\n")
    for (size, colour, kind, noise), exp in sorted(table.items(), key=lambda kv: (kv[0][0], kv[0][1], kv[0][2], kv[0][3])):
        out.append(f"### {size[0]} × {size[1]}, {'colour' if colour else 'grey'}, {kind}, {noise}\n")
        out.append("| N | method | field RMS | field max | held-out CV | offset | ms |")
        out.append("|---|---|---|---|---|---|---|")
        for n in sorted(exp):
            for name in METHODS:
                row = exp[n].get(name)
                if row is None:
                    out.append(f"| {n} | {name} | cannot run | | | | |")
                    continue
                best = name == NEW
                cell = lambda t: f"**{t}**" if best else t  # noqa: E731
                out.append(
                    f"| {n} | {name} | {cell(_pct(row['rms']))} | {_pct(row['max'])} | {_pct(row['cv'])} | "
                    + ("–" if row["offset"] is None else f"{row['offset']:.2f}")
                    + f" | {row['ms']:.0f} |"
                )
        out.append("")
    return out


def montage(path, n=20):
    """One colour stack (512 x 512, off-centre cos4, offset and noise): a
    frame, the true field, the package's estimate and BaSiC's, and a held-out
    frame before and after the package's correction; fields shown from 0.4 to
    1.1 times their mean."""
    frames, lit, true = stack((512, 512), FIELDS[0], True, True, 7 + 10 + 1000 + 512)
    ours, offset = kest_estimate(frames[:n], True)
    theirs, _ = basic(frames[:n], True)

    def shown(f):
        g = np.clip((f / f.reshape(-1, 3).mean(axis=0) - 0.4) / 0.7 * 255, 0, 255)
        return g.astype(np.uint8)

    held = frames[FITTED]
    corrected = np.clip((held.astype(np.float64) - offset) / ours * np.mean(ours), 0, 255).astype(np.uint8)
    panels = [
        (frames[0], "a frame"),
        (shown(true), "true field"),
        (shown(ours), f"kestimage, N = {n}"),
        (shown(theirs), f"BaSiC (numpy), N = {n}"),
        (held, "held-out frame"),
        (corrected, "corrected by kestimage"),
    ]
    rows = []
    for image, label in panels:
        small = cv2.resize(image, (256, 256), interpolation=cv2.INTER_AREA)
        strip = np.full((24, 256, 3), 255, np.uint8)
        cv2.putText(strip, label, (4, 17), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (0, 0, 0), 1, cv2.LINE_AA)
        rows.append(np.vstack([strip, small]))
    gap = np.full((rows[0].shape[0], 6, 3), 255, np.uint8)
    top = np.hstack([rows[0], gap, rows[1], gap, rows[2]])
    bottom = np.hstack([rows[3], gap, rows[4], gap, rows[5]])
    cv2.imwrite(path, np.vstack([top, np.full((6, top.shape[1], 3), 255, np.uint8), bottom]))
