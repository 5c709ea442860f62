"""What the view page shows of a frame: pictures for the browser (8-bit PNG,
downscaled to the width asked for), per-channel histograms, the gain map in
false colour with its colour bar, and the preview of a profile's chain, run
as the package runs it (``kestimage.run_profile``)."""

from __future__ import annotations

import base64
from typing import Any, Dict, List, Tuple

import cv2
import numpy as np
import numpy.typing as npt

from .._profile import Profile

THUMBNAIL_WIDTH = 200
# Fast PNG: the preview is encoded on every change.
_PNG_FAST = [cv2.IMWRITE_PNG_COMPRESSION, 1]
_JPEG_FINE = [cv2.IMWRITE_JPEG_QUALITY, 95]


def _eight_bit(pixels: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """The frame as a browser shows it: 8 bits (16-bit samples' high byte,
    floats from their range), 1, 3 or 4 channels."""
    if pixels.dtype == np.uint8:
        shown = pixels
    elif pixels.dtype == np.uint16:
        shown = (pixels >> 8).astype(np.uint8)
    else:
        values = pixels.astype(np.float64)
        low, high = float(np.nanmin(values)), float(np.nanmax(values))
        shown = np.clip((values - low) * (255.0 / (high - low or 1.0)), 0, 255).astype(np.uint8)
    if shown.ndim == 3 and shown.shape[2] == 2:
        shown = shown[..., 0]
    elif shown.ndim == 3 and shown.shape[2] > 4:
        shown = shown[..., :3]
    return np.ascontiguousarray(shown)


def _fit(pixels: npt.NDArray[Any], width: int) -> npt.NDArray[Any]:
    if width <= 0 or pixels.shape[1] <= width:
        return pixels
    height = max(1, round(pixels.shape[0] * width / pixels.shape[1]))
    resized: npt.NDArray[Any] = cv2.resize(pixels, (width, height), interpolation=cv2.INTER_AREA)
    return resized


def _encode(pixels: npt.NDArray[Any], fast: bool = True, exact: bool = True) -> bytes:
    """PNG, or for a picture already resampled to the screen (not exact
    anyway) a fine JPEG, ten times quicker to make than the PNG."""
    if exact or (pixels.ndim == 3 and pixels.shape[2] == 4):
        ok, data = cv2.imencode(".png", pixels, _PNG_FAST if fast else [])
    else:
        ok, data = cv2.imencode(".jpg", pixels, _JPEG_FINE)
    if not ok:
        raise ValueError("the picture could not be encoded")
    encoded: bytes = data.tobytes()
    return encoded


def _data_url(data: bytes) -> str:
    kind = "jpeg" if data[:2] == b"\xff\xd8" else "png"
    return f"data:image/{kind};base64," + base64.b64encode(data).decode("ascii")


def _shown(pixels: npt.NDArray[Any], width: int) -> bytes:
    """The picture for the browser: at width 0 (the full frame) a PNG of the
    8-bit pixels themselves, else downscaled to the width."""
    resized = _fit(_eight_bit(pixels), width)
    return _encode(resized, exact=resized.shape[1] == pixels.shape[1])


def thumbnail(pixels: npt.NDArray[Any]) -> bytes:
    return _encode(_fit(_eight_bit(pixels), THUMBNAIL_WIDTH), exact=False)


def picture(pixels: npt.NDArray[Any], width: int) -> bytes:
    """The frame for the browser; at width 0 an 8-bit frame's own pixels."""
    return _shown(pixels, width)


def histograms(pixels: npt.NDArray[Any]) -> Dict[str, Any]:
    """256 bins per channel ("blue", "green", "red"; "grey" for one
    channel), over the frame's own depth."""
    colour = pixels[..., :3] if pixels.ndim == 3 and pixels.shape[2] in (3, 4) else pixels
    if colour.ndim == 3 and colour.shape[2] == 2:
        colour = colour[..., 0]
    top = 65536 if colour.dtype == np.uint16 else 256
    if colour.dtype not in (np.uint8, np.uint16):
        colour = _eight_bit(colour)
        top = 256
    colour = np.ascontiguousarray(colour)
    names = ["grey"] if colour.ndim == 2 else ["blue", "green", "red"]
    return {
        name: cv2.calcHist([colour], [c], None, [256], [0, top]).ravel().astype(int).tolist()
        for c, name in enumerate(names)
    }


_kept_histograms: Dict[int, Tuple[npt.NDArray[Any], Dict[str, Any]]] = {}


def _before_histograms(pixels: npt.NDArray[Any]) -> Dict[str, Any]:
    # The page's frames are kept read-only while they are shown: one count each.
    key = id(pixels)
    kept = _kept_histograms.get(key)
    if kept is None or kept[0] is not pixels:
        _kept_histograms.clear()
        kept = _kept_histograms[key] = (pixels, histograms(pixels))
    return kept[1]


def gain_picture(gain: npt.NDArray[Any]) -> Dict[str, Any]:
    """A gain map in false colour (the mean of its channels), its colour bar
    and its range."""
    values = gain if gain.ndim == 2 else gain.mean(axis=2)
    low, high = float(gain.min()), float(gain.max())
    scaled = np.clip((values - low) * (255.0 / (high - low or 1.0)), 0, 255).astype(np.uint8)
    coloured = cv2.applyColorMap(_fit(scaled, 640), cv2.COLORMAP_VIRIDIS)
    bar = cv2.applyColorMap(np.tile(np.arange(256, dtype=np.uint8), (12, 1)), cv2.COLORMAP_VIRIDIS)
    return {
        "image": _data_url(_encode(coloured)),
        "bar": _data_url(_encode(bar)),
        "min": low,
        "max": high,
        "channels": 1 if gain.ndim == 2 else gain.shape[2],
    }


def preview(pixels: npt.NDArray[Any], profile: Profile, name: str, width: int) -> Dict[str, Any]:
    """The frame through the profile, as ``kestimage.run_profile`` makes it:
    the result for the browser (``width`` 0: at full size, the result's own
    8-bit pixels), histograms before and after, each step's record, and the
    gain map of the last step that made one."""
    details: List[Dict[str, Any]] = []
    result, record = profile._run_frame(pixels, name, details)
    steps = []
    gain = None
    for step, extra in zip(record["steps"], details):
        steps.append({**step, "summary": extra.get("summary", "")})
        if "gain" in extra.get("products", {}):
            gain = extra["products"]["gain"]
    return {
        "image": _data_url(_shown(result, width)),
        "width": int(result.shape[1]),
        "height": int(result.shape[0]),
        "channels": 1 if result.ndim == 2 else int(result.shape[2]),
        "depth": int(result.dtype.itemsize * 8),
        "steps": steps,
        "warnings": record.get("warnings", []),
        "before": _before_histograms(pixels),
        "after": histograms(result),
        "gain": gain_picture(gain) if gain is not None else None,
    }
