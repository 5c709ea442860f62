#!/usr/bin/python3
"""Sample files for the I/O measurements: N photographs of 2592 x 1944 from
scikit-image's bundled images, as JPEG (EXIF, XMP, ICC) and as 16-bit TIFF
(resolution, ICC, a description), in a folder given on the command line.

Usage: make_samples.py FOLDER [N]
"""
import os
import struct
import subprocess
import sys

import cv2
import numpy as np

DATA = "/usr/lib/python3/dist-packages/skimage/data"
PHOTOS = ["astronaut.png", "chelsea.png", "coffee.png", "rocket.jpg", "motorcycle_left.png",
          "hubble_deep_field.jpg", "retina.jpg", "color.png", "ihc.png", "coins.png"]
SIZE = (2592, 1944)


def icc_profile() -> bytes:
    """A small valid display profile (v2, RGB to XYZ): description and white point."""
    def desc(text: str) -> bytes:
        ascii_ = text.encode() + b"\0"
        body = b"desc" + b"\0" * 4 + struct.pack(">I", len(ascii_)) + ascii_
        body += b"\0" * 8 + b"\0" * 3 + b"\0" * 67  # no Unicode, no ScriptCode
        return body

    def xyz(x: float, y: float, z: float) -> bytes:
        return b"XYZ " + b"\0" * 4 + b"".join(struct.pack(">i", round(v * 65536)) for v in (x, y, z))

    tags = [(b"desc", desc("Kest bench profile")), (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
            (b"cprt", b"text" + b"\0" * 4 + b"No copyright\0")]
    offset = 128 + 4 + 12 * len(tags)
    table, data = b"", b""
    for sig, body in tags:
        while (offset + len(data)) % 4:
            data += b"\0"
        table += sig + struct.pack(">II", offset + len(data), len(body))
        data += body
    while len(data) % 4:
        data += b"\0"
    size = offset + len(data)
    header = struct.pack(">I", size) + b"none" + bytes([2, 0x10, 0, 0]) + b"mntrRGB XYZ "
    header += struct.pack(">6H", 2026, 12, 24, 0, 0, 0) + b"acsp" + b"APPL" + b"\0" * 4 + b"none" * 2
    header += b"\0" * 8 + b"\0" * 4 + struct.pack(">3i", 63190, 65536, 54061) + b"none"
    header += b"\0" * (128 - len(header))
    return header + struct.pack(">I", len(tags)) + table + data


def photo(name: str) -> np.ndarray:
    image = cv2.imread(os.path.join(DATA, name), cv2.IMREAD_COLOR)
    return cv2.resize(image, SIZE, interpolation=cv2.INTER_CUBIC)


def main() -> None:
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    os.makedirs(os.path.join(folder, "jpeg"), exist_ok=True)
    os.makedirs(os.path.join(folder, "tiff"), exist_ok=True)
    icc = os.path.join(folder, "profile.icc")
    with open(icc, "wb") as f:
        f.write(icc_profile())
    for i in range(count):
        image = photo(PHOTOS[i % len(PHOTOS)])
        # A little noise of its own, so that no two files are alike.
        rng = np.random.default_rng(i)
        noisy = np.clip(image.astype(np.int16) + rng.integers(-2, 3, image.shape), 0, 255).astype(np.uint8)
        jpeg = os.path.join(folder, "jpeg", f"frame{i:03d}.jpg")
        cv2.imwrite(jpeg, noisy, [cv2.IMWRITE_JPEG_QUALITY, 90])
        tiff = os.path.join(folder, "tiff", f"frame{i:03d}.tif")
        deep = noisy.astype(np.uint16) * 257 + rng.integers(0, 257, image.shape, dtype=np.uint16)
        cv2.imwrite(tiff, deep, [cv2.IMWRITE_TIFF_COMPRESSION, 1])
    tags = ["-q", "-overwrite_original", f"-icc_profile<={icc}", "-XResolution=300", "-YResolution=300",
            "-ResolutionUnit=inches", "-Make=Kest", "-Model=Bench camera", "-Orientation#=1",
            "-XMP-dc:Title=bench frame"]
    subprocess.run(["exiftool", *tags, "-ExposureTime=1/100", os.path.join(folder, "jpeg")], check=True)
    subprocess.run(["exiftool", *tags, "-ImageDescription=acquisition: bench", os.path.join(folder, "tiff")],
                   check=True)


if __name__ == "__main__":
    main()
