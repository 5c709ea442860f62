"""The rules the whole package keeps: rgb a keyword everywhere colour is
taken, gains and means in the same order with names, option types that are
the descriptions' choices, and the library's version."""

import dataclasses
import inspect
import typing
from pathlib import Path

import numpy as np
import pytest

import kestimage
from kestimage import _core
from conftest import bright_square

COLOUR_CALLS = {
    **{name: getattr(kestimage, name) for name in (
        "white_balance", "correct_background", "flat_field_gain", "two_point_gain", "apply_gain", "smooth",
        "denoise", "flip", "power_spectrum")},
    **{f"Kest.{name}": getattr(kestimage.Kest, name) for name in (
        "white_balance", "correct_background", "flat_field_gain", "two_point_gain", "apply_gain", "smooth",
        "denoise", "flip", "power_spectrum")},
    "Balance.apply": kestimage.Balance.apply,
    "Tables.apply": kestimage.Tables.apply,
}


@pytest.mark.parametrize("name", COLOUR_CALLS)
def test_rgb_is_keyword_only_and_off_by_default(name):
    rgb = inspect.signature(COLOUR_CALLS[name]).parameters["rgb"]
    assert rgb.kind is inspect.Parameter.KEYWORD_ONLY and rgb.default is False


@pytest.mark.parametrize("call", [
    lambda img: kestimage.white_balance(img, True),
    lambda img: kestimage.flat_field_gain(img, True),
    lambda img: kestimage.power_spectrum(img, True),
    lambda img: kestimage.Kest().white_balance(img, True),
    lambda img: kestimage.Kest().flat_field_gain(img, True),
])
def test_a_positional_rgb_is_refused_in_a_line_before_the_image_is_read(call):
    with pytest.raises(TypeError, match="^[^\n]*positional argument[^\n]*$"):
        call(bright_square())


def test_rgb_changes_nothing_where_channels_are_alike():
    img = bright_square()
    gain = np.full(img.shape, 1.5, np.float32)
    for call in (kestimage.smooth, kestimage.denoise, lambda i, **k: kestimage.flip(i, 1, **k),
                 lambda i, **k: kestimage.apply_gain(i, gain, **k)):
        assert np.array_equal(call(img, rgb=True), call(img))


def test_gains_and_means_run_red_green_blue():
    names = ("red", "green", "blue")
    assert tuple(f.name for f in dataclasses.fields(kestimage.Gains))[:3] == names
    assert tuple(f.name for f in dataclasses.fields(kestimage.Means)) == names
    img = bright_square(colour=(150, 180, 200))  # blue, green, red
    kest = kestimage.Kest()
    for balance in (kestimage.white_balance(img), kest.white_balance(img),
                    kestimage.white_balance(np.ascontiguousarray(img[..., ::-1]), rgb=True)):
        assert dataclasses.astuple(balance.means) == (200.0, 180.0, 150.0)
        assert balance.gains.raw == (64, 71, 85)
        # The lower the channel, the higher its gain: the orders agree.
        assert balance.gains.red < balance.gains.green < balance.gains.blue
    assert kest.means == kestimage.Means(red=200.0, green=180.0, blue=150.0)


def _words(annotation):
    """The strings a type admits, through Optional, Union and Literal."""
    if typing.get_origin(annotation) is typing.Literal:
        return {arg for arg in typing.get_args(annotation) if isinstance(arg, str)}
    return set().union(*(_words(arg) for arg in typing.get_args(annotation)))


def _described(operation, option):
    (found,) = (o for d in kestimage.operations() if d["name"] == operation for o in d["options"] if o["name"] == option)
    return found


# Every choice option of the package's functions, the type of its keyword,
# and the description's words that Python spells as None instead.
LITERALS = [
    (kestimage.white_balance, "fallback", "balance", "fallback", set()),
    (kestimage.white_balance, "estimate", "balance", "estimate", set()),
    (kestimage.correct_background, "estimate", "background", "estimate", set()),
    (kestimage.flat_field_gain, "estimate", "flatfield", "estimate", set()),
    (kestimage.correct_background, "fallback", "background", "fallback", set()),
    (kestimage.correct_background, "background", "background", "background", set()),
    (kestimage.correct_background, "levels", "background", "levels", set()),
    (kestimage.flat_field_gain, "fallback", "flatfield", "fallback", set()),
    (kestimage.flat_field_gain, "mode", "flatfield", "mode", set()),
    (kestimage.correct_background, "method", "background", "method", set()),
    (kestimage.flat_field_gain, "method", "flatfield", "method", set()),
    (kestimage.flat_field_gain, "max_gain", "flatfield", "max_gain", {"none"}),
    (kestimage.flip, "axis", "flip", "direction", set()),
]


@pytest.mark.parametrize("function, keyword, operation, option, as_none", LITERALS,
                         ids=[f"{f.__name__}-{k}" for f, k, *_ in LITERALS])
def test_option_types_are_the_descriptions_choices(function, keyword, operation, option, as_none):
    hints = typing.get_type_hints(function)
    described = _described(operation, option)
    assert _words(hints[keyword]) == set(described["words"]) - as_none
    if as_none:
        assert type(None) in typing.get_args(hints[keyword])
    default = inspect.signature(function).parameters[keyword].default
    if keyword != "axis" and keyword != "levels":
        assert kestimage.check_options(operation, {option: default})[option] == described["default"]


def test_every_choice_option_of_the_descriptions_has_a_literal_type():
    typed = {(operation, option) for *_, operation, option, _ in LITERALS}
    for described in kestimage.operations():
        for option in described["options"]:
            if option["words"] and described["name"] in {o for o, _ in typed}:
                assert (described["name"], option["name"]) in typed, option["name"]


def test_the_version_is_the_cmake_projects():
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    (line,) = (line for line in cmake.splitlines() if line.startswith("project(KestImage VERSION "))
    assert kestimage.__version__ == _core.__version__ == line.split()[2]


def test_a_read_only_gain_map_is_checked_once_and_a_writable_one_every_call():
    img = bright_square()
    gain = np.full(img.shape, 1.25, np.float32)
    expected = kestimage.apply_gain(img, gain)
    gain.flags.writeable = False
    assert np.array_equal(kestimage.apply_gain(img, gain), expected)
    assert np.array_equal(kestimage.apply_gain(img, gain), expected)  # from the kept check
    assert np.array_equal(kestimage.apply_gain(img[:, :, :], gain), expected)

    # Writable, or a read-only view of a writable array: checked every call.
    for base in (np.full(img.shape, 1.25, np.float32), np.full((2,) + img.shape, 1.25, np.float32)):
        view = base if base.ndim == 3 else base[1]
        if view is not base:
            view.flags.writeable = False
        kestimage.apply_gain(img, view)
        base[...] = np.nan
        with pytest.raises(ValueError, match="not a number"):
            kestimage.apply_gain(img, view)

    # A refused read-only map is refused every time, and a new map of a
    # freed one's id and memory is checked anew.
    bad = np.zeros(img.shape, np.float32)
    bad.flags.writeable = False
    for _ in range(2):
        with pytest.raises(ValueError, match="zero"):
            kestimage.apply_gain(img, bad)
    del gain
    for _ in range(3):
        again = np.zeros(img.shape, np.float32)
        again.flags.writeable = False
        with pytest.raises(ValueError, match="zero"):
            kestimage.apply_gain(img, again)
        del again
