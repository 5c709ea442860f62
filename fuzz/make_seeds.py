#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are committed; run this again only after changing the input layout
of fuzz_support.hpp or to add a seed. Each seed is one case worth starting
from: the sizes and pointers an operation must refuse, and buffers that reach
its main paths (a bright region for the white balance, sides above 256 for
the wavelet route, a single bright pixel for the blur).
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# Indices into kOddSides and kChannelCounts of fuzz_support.hpp.
ODD = {0: 0, -1: 1, -2: 2, "INT_MIN": 3, "INT_MAX": 4, 46341: 6, -46341: 7, 65536: 8, 1 << 30: 10,
       715827883: 13}
CHANNELS = {3: 0, 1: 1, 4: 2, 2: 3, 5: 4, 0: 5, -1: 6, "INT_MIN": 8, "INT_MAX": 9, 512: 10}

BUFFER_NULL, SECOND_NULL, THIRD_NULL, FOURTH_NULL = 1, 2, 4, 8
# Members set by the host, to the bit pattern of the extra field.
HOST_MEMBERS = 0x80
NAN_BITS = struct.unpack("<I", struct.pack("<f", float("nan")))[0]
MINUS_ONE_BITS = struct.unpack("<I", struct.pack("<f", -1.0))[0]
# Blue 10, green 10, red 250: the white balance's gains cap at 255, so one
# colour stays and the grey and saturation planes each hold one level.
CAPPED_RED = b"\x0a\x0a\xfa"


def side(value, odd=False):
    return 0xFF00 | ODD[value] if odd else value - 1


def call(width, height, channels=3, flags=0, extra=0, pixels=b"", odd_width=False, odd_height=False):
    return struct.pack("<HHBBI", side(width, odd_width), side(height, odd_height), CHANNELS[channels], flags,
                       extra) + bytes(pixels)


def stripes(width, bright, dark, bright_pixels):
    """One row: bright_pixels pixels of colour bright, the rest dark; tiled, a vertical band."""
    return bytes(bright) * bright_pixels + bytes(dark) * (width - bright_pixels)


def write(target, seeds):
    directory = os.path.join(ROOT, target)
    os.makedirs(directory, exist_ok=True)
    for name in os.listdir(directory):
        os.remove(os.path.join(directory, name))
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def refusals(channels=3):
    """The bad sizes and pointers every buffer operation must refuse."""
    return {
        "null_buffer": call(8, 8, channels, BUFFER_NULL, pixels=b"\x80"),
        "zero_width": call(0, 8, channels, odd_width=True),
        "negative_height": call(8, -1, channels, odd_height=True),
        "int_min_width": call("INT_MIN", 4, channels, odd_width=True),
        "overflowing_area": call(46341, 46341, 1, odd_width=True, odd_height=True),
        "overflowing_bytes": call(715827883, 1, 3, odd_width=True),
        "huge_valid_null": call(1 << 30, 1, 1, BUFFER_NULL, odd_width=True),
        "int_max_channels": call(1, 1, "INT_MAX"),
        "zero_channels": call(4, 4, 0),
        "negative_channels": call(4, 4, -1),
        "two_channels": call(4, 4, 2, pixels=b"\x10\xf0"),
        "five_channels": call(4, 4, 5, pixels=b"\x10\x20\x30\x40\x50"),
    }


def tone_seeds():
    def op(action, slot=0, other=0):
        return bytes([slot + 3 * other + 9 * action])
    new, copy, assign, destroy, saturation, contrast, gamma, rgb = range(8)
    nan = struct.pack("<f", float("nan"))
    return {
        "lifetime": op(new) + op(saturation) + b"\x40" + op(copy, 1, 0) + op(assign, 0, 0) + op(new, 2) +
        op(assign, 1, 2) + op(assign, 2, 0) + op(destroy, 1) + op(saturation, 2) + b"\xff",
        "contrast_edges": op(new) + op(contrast) + b"\x64" + op(contrast) + b"\x65" + op(contrast) + b"\xff",
        "gamma_edges": op(new) + op(gamma) + nan + op(gamma) + struct.pack("<f", 0.2) + op(gamma) +
        struct.pack("<f", 1.5000001) + op(gamma) + struct.pack("<f", float("inf")) + op(gamma) +
        struct.pack("<f", 1.0),
        "gains": op(new) + op(rgb) + b"\x40\x80\xff" + op(rgb) + b"\x00\x20\x41",
    }


def flip_seeds():
    seeds = refusals()
    seeds.update({
        "colour_row": call(3, 1, 3, pixels=b"BGRbgr012"),
        "vertical_odd": call(5, 3, 1, SECOND_NULL, pixels=bytes(range(15))),
        "four_channels": call(17, 4, 4, pixels=bytes(range(68))),
        "zero_width_with_buffer": call(0, 5, 3, odd_width=True),
        "zero_height_huge_width": call("INT_MAX", 0, 3, odd_width=True, odd_height=True),
    })
    return seeds


def white_balance_seeds():
    seeds = {k: v for k, v in refusals().items() if "channels" not in k}
    seeds.update({
        "null_red_gain": call(16, 16, 3, SECOND_NULL, pixels=b"\xc8"),
        "null_blue_gain": call(16, 16, 3, FOURTH_NULL, pixels=b"\xc8"),
        "uniform_100_150_200": call(64, 48, 3, pixels=b"\x64\x96\xc8"),
        "uniform_white": call(32, 32, 3, pixels=b"\xfa"),
        "all_black": call(40, 30, 3, pixels=b"\x00"),
        "bright_band": call(64, 48, 3, pixels=stripes(64, (180, 200, 220), (20, 20, 20), 24)),
        "blue_zero_band": call(64, 48, 3, pixels=stripes(64, (0, 200, 220), (5, 5, 5), 30)),
        "weak_blue": call(64, 48, 3, pixels=stripes(64, (30, 200, 230), (0, 0, 0), 32)),
        "one_pixel": call(1, 1, 3, pixels=b"\x80\x90\xa0"),
        "tall_thin": call(1, 700, 3, pixels=b"\x10\x10\x10\xe0\xe0\xe0"),
        "host_nan_members": call(32, 32, 3, HOST_MEMBERS, NAN_BITS, pixels=CAPPED_RED),
    })
    return seeds


def background_seeds():
    seeds = refusals()
    seeds.update({
        "one_channel": call(300, 10, 1, pixels=b"\x80"),
        "four_channels": call(300, 10, 4, pixels=b"\x80"),
        "side_256": call(256, 8, 3, pixels=stripes(256, (200, 210, 220), (30, 40, 50), 100)),
        "wavelet_640x32": call(640, 32, 3, pixels=stripes(640, (200, 210, 220), (60, 70, 90), 200)),
        "margin_641x20": call(641, 20, 3, pixels=stripes(641, (190, 200, 210), (40, 80, 60), 300)),
        "side_257x10": call(257, 10, 3, pixels=stripes(257, (220, 200, 180), (10, 20, 30), 120)),
        "side_2_to_the_L": call(4096, 16, 3, pixels=stripes(64, (200, 200, 200), (50, 60, 70), 20)),
        "uniform_value": call(320, 16, 3, pixels=b"\x96\x96\x96"),
        "no_bright_region": call(300, 8, 3, pixels=b"\x00"),
        "host_nan_low_mean": call(320, 16, 3, HOST_MEMBERS, NAN_BITS, pixels=CAPPED_RED),
        "host_negative_low_mean": call(300, 8, 3, HOST_MEMBERS, MINUS_ONE_BITS, pixels=CAPPED_RED),
    })
    return seeds


def flat_field_seeds():
    seeds = refusals()
    seeds.update({
        "null_map": call(32, 32, 3, SECOND_NULL, pixels=b"\xc8"),
        "one_channel": call(32, 32, 1, pixels=b"\xc8"),
        "uniform_colour": call(48, 40, 3, pixels=b"\x64\x96\xc8"),
        "grey_with_dark_spots": call(100, 80, 3, pixels=stripes(100, (200, 200, 200), (40, 40, 40), 90)),
        "coloured_objects": call(96, 64, 3, pixels=stripes(96, (190, 200, 210), (20, 200, 30), 70)),
        "strong_colour": call(64, 64, 3, pixels=stripes(64, (10, 60, 250), (200, 30, 20), 40)),
        "one_pixel": call(1, 1, 3, pixels=b"\x80\x90\xa0"),
        "all_black": call(16, 16, 3, pixels=b"\x00"),
        "host_nan_low_mean": call(64, 64, 3, HOST_MEMBERS, NAN_BITS, pixels=CAPPED_RED),
    })
    return seeds


def two_point_seeds():
    seeds = refusals()
    seeds.update({
        "null_map": call(8, 8, 3, SECOND_NULL, pixels=b"\x80"),
        "one_channel": call(8, 8, 1, pixels=b"\x80"),
        "four_channels": call(8, 8, 4, pixels=b"\x80"),
        "blue_100_200": call(2, 1, 3, pixels=b"\x64\x80\x80\xc8\x80\x80"),
        "zero_samples": call(5, 3, 3, pixels=b"\x00\x10\xff\x30"),
        "uniform": call(33, 7, 3, pixels=b"\x40\x50\x60"),
    })
    return seeds


def sawtooth_seeds():
    seeds = refusals()
    point = bytearray(5 * 5 * 3)
    point[(2 * 5 + 2) * 3:(2 * 5 + 2) * 3 + 3] = b"\xff\xff\xff"
    seeds.update({
        "white_point": call(5, 5, 3, pixels=point),
        "step": call(6, 4, 3, pixels=b"\x00" * 9 + b"\xc8" * 9),
        "one_channel": call(9, 9, 1, pixels=bytes(range(0, 250, 7))),
        "four_channels": call(7, 3, 4, pixels=bytes(range(0, 250, 11))),
        "single_pixel": call(1, 1, 3, pixels=b"\x01\x02\x03"),
        "single_row": call(50, 1, 3, pixels=bytes(range(0, 250, 3))),
    })
    return seeds


def median_seeds():
    def image(width, height, layout, pixels):
        return bytes([width - 1, height - 1, layout]) + bytes(pixels)
    impulses = bytearray([100, 98, 99, 101, 102, 100, 100, 100] * 8)
    impulses[13] = 255
    impulses[40] = 0
    return {
        "impulses": image(24, 20, 0, impulses),
        "flat": image(40, 40, 2, [100]),
        "region_of_a_larger_image": image(33, 30, 7, range(0, 256, 3)),
        "five_rows": image(12, 5, 0, [10, 250, 30, 200]),
        "four_rows": image(12, 4, 0, [10, 250, 30, 200]),
        "near_values": image(16, 16, 0, [100, 101, 103, 100, 99, 100, 100, 100, 100]),
    }


def wavelet_seeds():
    def image(levels, multiple, width_byte, height_byte, samples=b""):
        return bytes([levels, 1 if multiple else 0, width_byte, height_byte]) + bytes(samples)
    ramp = bytes(b for i in range(64) for b in (i * 4 % 256, i * 37 % 256))
    return {
        "two_levels_160x120": image(2, True, 39, 29, ramp),
        "three_levels_24x16": image(3, True, 2, 1, ramp),
        "side_of_exactly_2_to_the_L": image(4, True, 0, 3, ramp),
        "not_a_multiple": image(1, False, 6, 4, ramp),
        "no_levels": image(0, True, 9, 9, ramp),
        "constant": image(3, True, 5, 5, b"\x96\x00"),
    }


def options_seeds():
    def seed(operation, width, height, options, pixels=b""):
        return (bytes([operation]) + (width - 1).to_bytes(2, "little") + (height - 1).to_bytes(2, "little")
                + bytes(options) + bytes(pixels))
    slide = stripes(64, (250, 234, 212), (205, 150, 195), 48)
    scene = stripes(64, (200, 210, 220), (60, 70, 90), 20)
    return {
        "balance_cool_gray_world": seed(0, 128, 96, [240, 1, 0, 0, 0, 0, 0, 0], slide),
        "balance_cool_white_patch": seed(0, 128, 96, [240, 2, 0, 0, 0, 0, 0, 0], slide),
        "balance_clip_255": seed(0, 128, 96, [255, 0, 0, 0, 0, 0, 0, 0], slide),
        "balance_black_fallback": seed(0, 40, 30, [240, 1, 0, 0, 0, 0, 0, 0], b"\x00"),
        "background_fit_741x300": seed(1, 741, 300, [1, 0, 0, 240, 0, 0, 0, 0], scene),
        "background_no_fit_741x300": seed(1, 741, 300, [0, 0, 0, 240, 0, 0, 0, 0], scene),
        "background_fit_where_flattened": seed(1, 640, 96, [1, 0, 0, 240, 0, 0, 0, 0], scene),
        "background_level_235_kept": seed(1, 520, 120, [15, 0, 235, 240, 0, 0, 0, 0], scene),
        "background_levels_5_thin": seed(1, 1100, 40, [1, 5, 0, 240, 0, 0, 0, 0], scene),
        "background_small": seed(1, 200, 100, [1, 0, 0, 240, 0, 0, 0, 0], scene),
        "flat_field_capped_grey": seed(2, 96, 72, [64, 1, 0, 240, 0, 0, 0, 0], scene),
        "flat_field_shading_colour": seed(2, 96, 72, [0, 2, 1, 240, 0, 0, 0, 0], scene),
        "flat_field_fallback": seed(2, 64, 48, [32, 0, 0, 240, 2, 0, 0, 0], slide),
    }


def image_io_seeds():
    """Small files of each format the tool reads, whole and damaged. Byte 0
    picks the form (bits 0-1: colour, planes, pixels, as read) and the format
    written back (bits 2-3: png, tif, bmp, jpg). Needs OpenCV's Python module
    (Debian's python3-opencv)."""
    import cv2
    import numpy as np

    rng = np.random.default_rng(11)
    colour = rng.integers(0, 256, (6, 7, 3), dtype=np.uint8)
    grey = colour[:, :, 1].copy()
    alpha = np.dstack([colour, rng.integers(0, 256, (6, 7), dtype=np.uint8)])
    deep = (colour.astype(np.uint16) * 200 + 300)
    deep_alpha = np.dstack([deep, np.full((6, 7), 65535, np.uint16)])

    def encoded(extension, image):
        ok, data = cv2.imencode(extension, image)
        assert ok
        return data.tobytes()

    def seed(form, back, data):
        return bytes([form | back << 2]) + data

    png = encoded(".png", colour)
    jpeg = encoded(".jpg", colour)
    return {
        "png_colour": seed(0, 0, png),
        "png_grey": seed(0, 1, encoded(".png", grey)),
        "png_alpha": seed(1, 0, encoded(".png", alpha)),
        "png_alpha_pixels": seed(2, 2, encoded(".png", alpha)),
        "png_16_bit": seed(0, 0, encoded(".png", deep)),
        "png_16_bit_alpha": seed(2, 1, encoded(".png", deep_alpha)),
        "png_truncated": seed(0, 0, png[: len(png) // 2]),
        "jpeg": seed(1, 3, jpeg),
        "jpeg_grey": seed(0, 3, encoded(".jpg", grey)),
        "jpeg_truncated": seed(0, 0, jpeg[:-40]),
        "tiff_16_bit": seed(1, 1, encoded(".tiff", deep)),
        "tiff_float": seed(3, 1, encoded(".tiff", colour.astype(np.float32) / 255)),
        "bmp": seed(3, 2, encoded(".bmp", colour)),
        "pgm_16_bit": seed(1, 0, encoded(".pgm", (grey.astype(np.uint16) * 257))),
        "ppm": seed(2, 3, encoded(".ppm", colour)),
        "webp": seed(0, 0, encoded(".webp", colour)),
        "empty": b"\x00",
        "text": seed(0, 0, b"not an image\n"),
    }


if __name__ == "__main__":
    write("tone", tone_seeds())
    write("flip", flip_seeds())
    write("white_balance", white_balance_seeds())
    write("background", background_seeds())
    write("flat_field", flat_field_seeds())
    write("two_point", two_point_seeds())
    write("sawtooth", sawtooth_seeds())
    write("median", median_seeds())
    write("wavelet", wavelet_seeds())
    write("image_io", image_io_seeds())
    write("options", options_seeds())
