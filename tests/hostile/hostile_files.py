#!/usr/bin/env python3
"""Hostile image files and the tool run on them in bounded memory and time.

make_files(folder) writes the table of files: headers that claim huge frames
in every format the tool reads, a decompression bomb, a JPEG whose scan data
is cut but which still ends with its end marker, a TIFF of an unknown
compression, one with a short strip, a PNG failing a CRC, a multi-page TIFF,
a float TIFF, a flood of JPEG scans, a FIFO, a device, text named .png, and
good files beside them (one with a name that is not UTF-8).

Run as a test (python3 hostile_files.py TOOL): each file alone through
`kestimage balance` under an address-space limit (prlimit --as), then the
whole folder at --jobs 4 with --json. Every hostile file must be refused with
its reason, within the limit and in seconds, nothing written for it; the good
ones done. Prints the table: file, result, reason, peak memory, time.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import cv2
import numpy as np

AS_LIMIT = 3 << 30  # bytes of address space for the tool
PEAK_LIMIT = 1 << 20  # kB of resident memory each run may reach
SECONDS = 20  # per file, far above what each takes


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_header(width, height, depth=8, colour=2):
    return png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))


def huge_png(width, height):
    idat = png_chunk(b"IDAT", zlib.compress(b"\0" * 64))
    return b"\x89PNG\r\n\x1a\n" + png_header(width, height) + idat + png_chunk(b"IEND", b"")


def png_bomb(side):
    """A grey PNG of side x side zeros: a few hundred kilobytes that decode to side^2 bytes."""
    packer = zlib.compressobj(9)
    row = b"\0" * (side + 1)
    data = b"".join(packer.compress(row) for _ in range(side)) + packer.flush()
    return b"\x89PNG\r\n\x1a\n" + png_header(side, side, 8, 0) + png_chunk(b"IDAT", data) + png_chunk(b"IEND", b"")


def huge_jpeg(width, height):
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 17, 8, height, width, 3) + b"\x01\x22\x00\x02\x11\x01\x03\x11\x01"
    return b"\xff\xd8" + sof + b"\xff\xd9"


def many_scans(count):
    """A JPEG of `count` scans (progressive JPEGs hold about 10): minutes of decoding, unchecked."""
    sof = b"\xff\xc2" + struct.pack(">HBHHB", 11, 8, 8, 8, 1) + b"\x01\x11\x00"
    sos = b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00\x00\x3f\x00" + b"\x00"
    return b"\xff\xd8" + sof + sos * count + b"\xff\xd9"


def tiff(entries, tail=b""):
    """A little-endian TIFF of one directory (tag, type, count, value) and bytes after it."""
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in sorted(entries):
        ifd += struct.pack("<HHI", tag, kind, count) + struct.pack("<I" if kind == 4 else "<HH", *(
            (value,) if kind == 4 else (value, 0)))
    return b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<I", 0) + tail


def huge_tiff(width, height):
    start = 8 + 2 + 12 * 8 + 4
    return tiff([(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
                 (273, 4, 1, start), (277, 3, 1, 1), (279, 4, 1, 16)], b"\0" * 16)


def huge_bmp(width, height):
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + 40 + 16, 0, 0, 54) + info + b"\0" * 16


def huge_webp(width, height):
    vp8x = b"VP8X" + struct.pack("<I", 10) + b"\0\0\0\0" + (width - 1).to_bytes(3, "little") + (
        height - 1).to_bytes(3, "little")
    return b"RIFF" + struct.pack("<I", 4 + len(vp8x)) + b"WEBP" + vp8x


def huge_sun(width, height):
    return struct.pack(">8I", 0x59A66A95, width, height, 24, width * height * 3, 1, 0, 0) + b"\0" * 16


def picture(height=96, width=128, dtype=np.uint8):
    rng = np.random.default_rng(5)
    frame = rng.integers(40, 120, (height, width, 3)).astype(np.float64)
    # A bright region to balance on, not clipped.
    frame[height // 4: height // 2, width // 4: width // 2] = rng.integers(200, 215, (height // 4, width // 4, 3))
    if dtype == np.uint16:
        frame *= 257
    return frame.astype(dtype)


def encoded(extension, image, parameters=()):
    ok, data = cv2.imencode(extension, image, list(parameters))
    assert ok
    return data.tobytes()


def cut_scan():
    """A JPEG whose scan data stops at 40 %, followed by its end marker."""
    data = encoded(".jpg", picture(256, 256), [cv2.IMWRITE_JPEG_QUALITY, 95])
    scan = data.index(b"\xff\xda")
    cut = scan + (len(data) - scan) * 2 // 5
    return data[:cut] + b"\xff\xd9"


def tiff_of(image):
    return encoded(".tif", image, [cv2.IMWRITE_TIFF_COMPRESSION, 1])


def patched_compression(data, compression):
    """The TIFF with its compression tag's value replaced."""
    little = data[:2] == b"II"
    order = "<" if little else ">"
    ifd = struct.unpack(order + "I", data[4:8])[0]
    count = struct.unpack(order + "H", data[ifd: ifd + 2])[0]
    out = bytearray(data)
    for i in range(count):
        entry = ifd + 2 + 12 * i
        if struct.unpack(order + "H", data[entry: entry + 2])[0] == 259:
            out[entry + 8: entry + 10] = struct.pack(order + "H", compression)
    return bytes(out)


def damaged_crc():
    data = bytearray(encoded(".png", picture()))
    idat = data.index(b"IDAT")
    data[idat + 20] ^= 0x55
    return bytes(data)


def multi_page(*pages):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "pages.tif")
        assert cv2.imwritemulti(path, list(pages))
        with open(path, "rb") as f:
            return f.read()


def huge_second_page():
    """Two pages, the second claiming 30000 x 30000 in a directory of its own."""
    data = bytearray(multi_page(picture(), picture()))
    order = "<" if data[:2] == b"II" else ">"
    second = struct.unpack(order + "I", data[4:8])[0]
    count = struct.unpack(order + "H", data[second: second + 2])[0]
    second = struct.unpack(order + "I", data[second + 2 + 12 * count: second + 6 + 12 * count])[0]
    count = struct.unpack(order + "H", data[second: second + 2])[0]
    for i in range(count):
        entry = second + 2 + 12 * i
        tag, kind = struct.unpack(order + "HH", data[entry: entry + 4])
        if tag in (256, 257):
            data[entry + 8: entry + 12] = (struct.pack(order + "H", 30000) + b"\0\0" if kind == 3
                                           else struct.pack(order + "I", 30000))
    return bytes(data)


HUGE = "too large: 30000 x 30000 claimed, limit 256 MP (--max-pixels)"

# name (bytes, as file names are), contents or a callable making the file, the reason (None: done)
def cases():
    return [
        (b"huge.png", huge_png(30000, 30000), HUGE),
        (b"huge.jpg", huge_jpeg(30000, 30000), HUGE),
        (b"huge.tif", huge_tiff(30000, 30000), HUGE),
        (b"huge.bmp", huge_bmp(30000, 30000), HUGE),
        (b"huge.webp", huge_webp(30000, 30000), HUGE),
        (b"huge.ppm", b"P6\n30000 30000\n255\n" + b"\0" * 64, HUGE),
        (b"huge.ras", huge_sun(30000, 30000), HUGE),
        (b"wide.png", huge_png(70000, 2), "too large: 70000 x 2 claimed, limit 65535 a side (--max-side)"),
        (b"bomb.png", png_bomb(20000), "too large: 20000 x 20000 claimed, limit 256 MP (--max-pixels)"),
        (b"short.bmp", huge_bmp(8000, 8000), "a BMP whose pixels end early"),
        (b"scans.jpg", many_scans(5000), "a JPEG of more than 100 scans"),
        (b"cut_scan.jpg", cut_scan(), "damaged: the JPEG decoder says"),
        (b"compression.tif", patched_compression(tiff_of(picture()), 12345), "damaged: TIFF compression 12345"),
        (b"short_strip.tif", short_strip(), "a short strip"),
        (b"crc.png", damaged_crc(), "fails its CRC"),
        (b"huge_page.tif", huge_second_page(), HUGE),
        (b"text.png", b"this is no picture\n" * 8, "not an image file"),
        (b"fifo.png", "fifo", "is a FIFO (named pipe)"),
        (b"zero.png", "/dev/zero", "is a device"),
        (b"good.png", encoded(".png", picture()), None),
        (b"good.jpg", encoded(".jpg", picture()), None),
        (b"good.tif", tiff_of(picture()), None),
        (b"good.ppm", encoded(".ppm", picture()), None),
        (b"pages.tif", multi_page(picture(), picture()), None),
        (b"float.tif", tiff_of(picture().astype(np.float32) / 255), None),
        (b"name_\xff\xfe.png", encoded(".png", picture()), None),
    ]


def short_strip():
    """An uncompressed TIFF whose directory comes first and whose strip data is cut short."""
    image = picture()
    height, width = image.shape[:2]
    strip = image[:, :, ::-1].tobytes()
    start = 8 + 2 + 12 * 10 + 4 + 6
    bits_at = start - 6
    data = tiff([(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, bits_at), (259, 3, 1, 1),
                 (262, 3, 1, 2), (273, 4, 1, start), (277, 3, 1, 3), (278, 4, 1, height),
                 (279, 4, 1, len(strip)), (284, 3, 1, 1)], struct.pack("<3H", 8, 8, 8) + strip)
    return data[: len(data) - len(strip) // 2]


def make_files(folder):
    """The table's files in `folder`; returns [(name, path, reason)]."""
    made = []
    for name, contents, reason in cases():
        path = os.path.join(os.fsencode(folder), name)
        if contents == "fifo":
            os.mkfifo(path)
        elif isinstance(contents, str):
            os.symlink(contents, path)
        else:
            with open(path, "wb") as f:
                f.write(contents)
        made.append((name, path, reason))
    return made


def main(tool, address_limit=True):
    limit = ["prlimit", f"--as={AS_LIMIT}"] if address_limit else []
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        inputs = os.path.join(scratch, "in")
        os.mkdir(inputs)
        table = make_files(inputs)
        rows = []
        for name, path, reason in table:
            # Named as the input: a multi-page TIFF's pages go back to a TIFF.
            out = os.path.join(os.fsencode(scratch), b"one", name)
            begin = time.monotonic()
            process = subprocess.Popen([*limit, tool, "balance", path, "-o", out, "--json",
                                        "--jobs", "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL)
            try:
                stdout, _ = process.communicate(timeout=SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                failures.append(f"{name!r}: still running after {SECONDS} s")
                continue
            seconds = time.monotonic() - begin
            records = [json.loads(line) for line in stdout.decode("utf-8").splitlines() if line.startswith("{")]
            record = next((r for r in records if not r.get("summary")), {})
            result = record.get("result", f"exit {process.returncode}")
            said = record.get("reason", "")
            written = os.path.exists(out)
            if reason is None and (result != "done" or not written):
                failures.append(f"{name!r}: {result} {said}")
            if reason is not None and (result != "failed" or reason not in said or written):
                failures.append(f"{name!r}: {result}, {said!r}, written {written}; wanted {reason!r}")
            rows.append((name, result, said, seconds))

        # Peak memory, each file alone: measured with wait4 on a run of its own.
        peaks = {}
        for name, path, _ in table:
            out = os.path.join(os.fsencode(scratch), b"peak", name)
            with open(os.devnull, "wb") as quiet:
                process = subprocess.Popen([*limit, tool, "balance", path, "-o", out,
                                            "-q"], stdout=quiet, stderr=quiet, stdin=subprocess.DEVNULL)
                _, status, usage = os.wait4(process.pid, 0)
                process.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
            peaks[name] = usage.ru_maxrss
            if usage.ru_maxrss > PEAK_LIMIT:
                failures.append(f"{name!r}: {usage.ru_maxrss} kB at its peak")

        # All at once, four jobs, JSON: no file takes the batch down.
        out = os.path.join(scratch, "all")
        process = subprocess.run([*limit, tool, "balance", inputs, "-o", out, "--json",
                                  "--jobs", "4"], capture_output=True, timeout=4 * SECONDS)
        records = [json.loads(line) for line in process.stdout.decode("utf-8").splitlines()]
        summary = records[-1] if records and records[-1].get("summary") else {}
        good = [name for name, _, reason in table if reason is None]
        # The FIFO and the device are no files of a folder's listing.
        listed = [name for name, path, _ in table if os.path.isfile(path) and not os.path.islink(path)]
        if process.returncode != 1 or summary.get("done") != len(good) or summary.get("total") != len(listed):
            failures.append(f"the batch: exit {process.returncode}, summary {summary}, "
                            f"stderr {process.stderr.decode('utf-8', 'replace')[-400:]}")
        names = {r.get("input", "") for r in records}
        if not any("name_\\xff\\xfe.png" in n for n in names):
            failures.append(f"the non-UTF-8 name is not in the records escaped: {sorted(names)}")
        written = sorted(os.listdir(os.fsencode(out))) if os.path.isdir(out) else []
        if written != sorted(name for name in good):
            failures.append(f"the batch wrote {written}, not the good files {sorted(good)}")

    print(f"{'file':<22} {'result':<7} {'peak MB':>8} {'seconds':>8}  reason")
    for name, result, said, seconds in rows:
        print(f"{name.decode('utf-8', 'backslashreplace'):<22} {result:<7} {peaks.get(name, 0) / 1024:8.1f} "
              f"{seconds:8.2f}  {said.split(': ', 1)[-1][:90]}")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], address_limit="--no-address-limit" not in sys.argv[2:]))
