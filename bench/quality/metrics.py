"""How a corrected frame is judged against the clean frame it came from."""

from __future__ import annotations

import math

import cv2
import numpy as np


def angle(a, b) -> float:
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    cosine = a @ b / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-12)
    return math.degrees(math.acos(min(1.0, max(-1.0, cosine))))


def sampled(*images, tile=400, side=1200):
    """Six tiles of a large frame (a 3 x 2 grid of them, side by side), the
    same for every image given: the metrics of a camera-sized frame at a
    sixth of the cost, detail measured at full resolution."""
    h, w = images[0].shape[:2]
    if max(h, w) <= side:
        return images
    ys = [h // 4 - tile // 2, 3 * h // 4 - tile // 2]
    xs = [w // 6 - tile // 2, w // 2 - tile // 2, 5 * w // 6 - tile // 2]
    return tuple(np.vstack([np.hstack([im[y : y + tile, x : x + tile] for x in xs]) for y in ys]) for im in images)


def effective_gains(before, after):
    """The gains a correction put on red, green and blue, read from the frame:
    the ratio of sums over samples neither dark nor clipped in either."""
    b = before.reshape(-1, 3).astype(np.float64)
    a = after.reshape(-1, 3).astype(np.float64)
    usable = np.all((b > 8) & (b < 250) & (a < 254), axis=1)
    if usable.sum() < 100:
        usable = np.all(b > 8, axis=1)
    ratios = a[usable].sum(axis=0) / np.maximum(b[usable].sum(axis=0), 1)
    return ratios[::-1]  # red, green, blue


def clipped(clean, out) -> float:
    """The fraction of samples driven to 0 or 255 that were not there."""
    driven = ((out == 0) | (out == 255)) & ~((clean == 0) | (clean == 255))
    return float(driven.mean())


def chroma(image):
    lab = cv2.cvtColor(image, cv2.COLOR_BGR2LAB).astype(np.float32)
    return lab[:, :, 0] * (100 / 255), lab[:, :, 1] - 128, lab[:, :, 2] - 128


def neutral_shift(clean, out) -> float:
    """The mean chroma (CIELAB a, b distance from grey) that the correction
    gives the clean frame's neutral areas, dark ones included."""
    _, ca, cb = chroma(clean)
    neutral = np.hypot(ca, cb) < 3
    if neutral.mean() < 0.005:
        return float("nan")
    _, oa, ob = chroma(out)
    return float(np.hypot(oa - ca, ob - cb)[neutral].mean())


def balance(degraded, out, truth, clean):
    degraded, out, clean = sampled(degraded, out, clean)
    gains = effective_gains(degraded, out)
    white = np.asarray(truth, np.float64) * gains
    return {
        "error": angle(white, (1, 1, 1)),
        "clipped": clipped(degraded, out),
        "neutral_shift": neutral_shift(clean, out),
        "cast": tuple(truth) != (1, 1, 1),
    }


def _grey(image):
    return cv2.cvtColor(image, cv2.COLOR_BGR2GRAY).astype(np.float32)


def _high_pass(grey):
    return grey - cv2.GaussianBlur(grey, (0, 0), 2)


def _correlation(a, b) -> float:
    a = a.ravel() - a.mean()
    b = b.ravel() - b.mean()
    denominator = math.sqrt(float(a @ a) * float(b @ b))
    return float(a @ b / denominator) if denominator > 0 else float("nan")


def _smooth_view(grey):
    """The frame's smooth light on a 320-pixel view: the same as on the whole
    frame at this scale, and a blur of σ 100 on a 4000-pixel frame is slow."""
    h, w = grey.shape
    scale = min(1.0, 320 / max(h, w))
    view = (max(1, round(w * scale)), max(1, round(h * scale)))
    return cv2.GaussianBlur(cv2.resize(grey, view, interpolation=cv2.INTER_AREA), (0, 0), max(view) / 40)


def field_removed(clean, clean_out, out) -> float:
    """What is left of a field once corrected, against the same correction
    of the clean frame: the coefficient of variation of the smooth ratio of
    the two results, over the clean frame's lit part. Unlike field_left, the
    scene's own shading that a correction takes away counts for nothing: it
    is taken away from both."""
    smooth_clean = _smooth_view(_grey(clean))
    smooth_ref = _smooth_view(_grey(clean_out))
    usable = (smooth_clean > 25) & (smooth_ref > 5)
    ratio = _smooth_view(_grey(out))[usable] / smooth_ref[usable]
    return float(ratio.std() / ratio.mean()) if usable.mean() > 0.05 else float("nan")


def illumination(clean, degraded, out):
    smooth_clean = _smooth_view(_grey(clean))
    smooth_out = _smooth_view(_grey(out))
    lit = smooth_clean > 25
    ratio = smooth_out[lit] / smooth_clean[lit]
    field_left = float(ratio.std() / ratio.mean()) if lit.mean() > 0.05 else float("nan")
    clean, out = sampled(clean, out)
    g_clean, g_out = _grey(clean), _grey(out)
    lc, ca, cb = chroma(clean)
    lo, oa, ob = chroma(out)
    coloured = (lc > 8) & (np.hypot(ca, cb) > 4)
    colour_kept = (
        _correlation(np.concatenate([ca[coloured], cb[coloured]]), np.concatenate([oa[coloured], ob[coloured]]))
        if coloured.mean() > 0.05
        else float("nan")
    )
    black = g_clean < 16
    mse = float(np.mean((clean.astype(np.float64) - out) ** 2))
    return {
        "detail": _correlation(_high_pass(g_clean), _high_pass(g_out)),
        "field_left": field_left,
        "colour_kept": colour_kept,
        "neutral_shift": neutral_shift(clean, out),
        "black_lift": float((g_out[black] - g_clean[black]).mean()) if black.mean() > 0.01 else float("nan"),
        "psnr": 10 * math.log10(255**2 / mse) if mse > 0 else 99.0,
        "clipped": clipped(clean, out),
    }


def psnr(a, b) -> float:
    mse = float(np.mean((a.astype(np.float64) - b) ** 2))
    return 10 * math.log10(255**2 / mse) if mse > 0 else 99.0


def impulse(clean, degraded, out):
    return {
        "changed": float(np.mean(out != degraded)),
        "psnr": psnr(clean, out),
        "clean": bool(np.array_equal(clean, degraded)),
        "noise": float(np.mean(degraded != clean)),
    }


def isolated_impulse(method) -> bool:
    """Whether one 255 on a flat grey field is removed, and nothing else moved."""
    flat = np.full((64, 64, 3), 128, np.uint8)
    flat[32, 32, 1] = 255
    out, _ = method(flat)
    return bool(np.all(out == 128))
