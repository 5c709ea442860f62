"""The operations as the library describes them: the tool, the package and the
batches run each one to the same bytes, and every place that documents an
option (the tool's --help, the package's signatures, the module's stub, the
README) agrees with its description."""

import inspect
import os
import re
import subprocess

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")
skimage_data = pytest.importorskip("skimage.data")

import kestimage  # noqa: E402
from kestimage import _core  # noqa: E402

TOOL = os.environ.get("KEST_TOOL")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DESCRIPTIONS = {operation["name"]: operation for operation in kestimage.operations()}


def _photo():
    # A real photograph, larger than 256 on a side for the background correction.
    return np.ascontiguousarray(skimage_data.coffee()[50:350, 100:500, ::-1])


def _package(name, img, options):
    """The package's own function for an operation, where it has one."""
    if name == "balance":
        return kestimage.white_balance(img, **options).apply(img)
    if name == "background":
        return kestimage.correct_background(img, **options)
    if name == "flatfield":
        return kestimage.apply_gain(img, kestimage.flat_field_gain(img, **options))
    if name == "smooth":
        return kestimage.smooth(img)
    if name == "denoise":
        return kestimage.denoise(img)
    if name == "flip":
        return kestimage.flip(img, options.get("direction", "horizontal"))
    return None


# Each operation at its defaults and with one option that is not; the tool's
# flags for the same.
CASES = [
    ("balance", {}, []),
    ("balance", {"clip": 250}, ["--clip", "250"]),
    ("background", {}, []),
    ("background", {"background": 235}, ["--background", "235"]),
    ("flatfield", {}, []),
    ("flatfield", {"mode": "gray"}, ["--mode", "gray"]),
    ("smooth", {}, []),
    ("denoise", {}, []),
    ("flip", {"direction": "horizontal"}, ["--horizontal"]),
    ("flip", {"direction": "vertical"}, ["--vertical"]),
    ("tone", {"gamma": 0.5, "contrast": 1.3}, ["--gamma", "0.5", "--contrast", "1.3"]),
    ("tone", {"contrast_table": 80}, ["--contrast-table", "80"]),
    ("tone", {"gains": [1, 1, 0.9], "saturation": 1.3}, ["--gains", "1,1,0.9", "--saturation", "1.3"]),
    ("spectrum", {}, []),
]


def test_every_operation_has_a_case():
    assert {name for name, _, _ in CASES} | {"apply_gain"} == set(DESCRIPTIONS)


@pytest.mark.skipif(not TOOL, reason="the kestimage tool is not built (KEST_TOOL)")
@pytest.mark.parametrize("name,options,flags", CASES, ids=lambda c: str(c))
def test_tool_package_and_batch_give_the_same_bytes(tmp_path, name, options, flags):
    from kestimage import batch

    img = _photo()
    source = tmp_path / "in.png"
    cv2.imwrite(str(source), img)
    out = tmp_path / "tool.png"
    done = subprocess.run([TOOL, name, str(source), "-o", str(out), "--quiet", *flags], capture_output=True)
    assert done.returncode == 0, done.stderr.decode()
    tool = cv2.imread(str(out), cv2.IMREAD_UNCHANGED)

    ran, record = _core.run_operation(name, img, options)
    assert np.array_equal(ran, tool)
    direct = _package(name, img, options)
    if direct is not None:
        assert np.array_equal(direct, tool)

    summary = batch.run([str(source)], str(tmp_path / "batch"), name, **options)
    assert not summary.failed, summary.failed
    assert np.array_equal(cv2.imread(str(tmp_path / "batch" / "in.png"), cv2.IMREAD_UNCHANGED), tool)


@pytest.mark.skipif(not TOOL, reason="the kestimage tool is not built (KEST_TOOL)")
def test_apply_gain_gives_the_same_bytes(tmp_path):
    from kestimage import batch

    img = _photo()
    flat = np.full_like(img, 180)
    flat[:, :200] = 160
    cv2.imwrite(str(tmp_path / "in.png"), img)
    cv2.imwrite(str(tmp_path / "flat.png"), flat)
    done = subprocess.run(
        [TOOL, "calibrate", "--flat", str(tmp_path / "flat.png"), "-o", str(tmp_path / "gain.tiff"), "--quiet"],
        capture_output=True,
    )
    assert done.returncode == 0, done.stderr.decode()
    done = subprocess.run(
        [TOOL, "apply-gain", str(tmp_path / "gain.tiff"), str(tmp_path / "in.png"), "-o", str(tmp_path / "t.png")],
        capture_output=True,
    )
    assert done.returncode == 0, done.stderr.decode()
    tool = cv2.imread(str(tmp_path / "t.png"), cv2.IMREAD_UNCHANGED)
    gain = kestimage.two_point_gain(flat)
    assert np.array_equal(kestimage.apply_gain(img, gain), tool)
    assert np.array_equal(_core.run_operation("apply_gain", img, {}, {"gain": gain})[0], tool)
    summary = batch.run([str(tmp_path / "in.png")], str(tmp_path / "batch"), "apply_gain", gain=gain)
    assert not summary.failed, summary.failed
    assert np.array_equal(cv2.imread(str(tmp_path / "batch" / "in.png"), cv2.IMREAD_UNCHANGED), tool)


def _flag(name, option):
    on = option["type"] == "flag" and option["default"] is True
    return "--" + ("no-" if on else "") + option["name"].replace("_", "-")


@pytest.mark.skipif(not TOOL, reason="the kestimage tool is not built (KEST_TOOL)")
@pytest.mark.parametrize("name", sorted(DESCRIPTIONS))
def test_help_names_every_option_with_its_help(name):
    text = subprocess.run([TOOL, name.replace("_", "-"), "--help"], capture_output=True, text=True).stdout
    flat = " ".join(text.split())
    for option in DESCRIPTIONS[name]["options"]:
        words = [f"--{w}" for w in option["words"]] if option["name"] == "direction" else [_flag(name, option)]
        for word in words:
            assert word in text, (name, word)
        # The first words of the help, as the tool wraps it.
        assert " ".join(option["help"].split()[:6]).lower() in flat.lower(), (name, option["name"])


# The package's function of each operation with keyword options.
FUNCTIONS = {
    "balance": kestimage.white_balance,
    "background": kestimage.correct_background,
    "flatfield": kestimage.flat_field_gain,
}
STUBS = {"balance": "white_balance", "background": "correct_background", "flatfield": "flat_field_gain"}


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_signatures_and_stub_take_every_option_with_its_default(name):
    parameters = inspect.signature(FUNCTIONS[name]).parameters
    with open(os.path.join(os.path.dirname(kestimage.__file__), "_core.pyi")) as stub:
        text = stub.read()
    signature = re.search(rf"def {STUBS[name]}\((.*?)\) ->", text, re.S).group(1)
    for option in DESCRIPTIONS[name]["options"]:
        assert option["name"] in parameters, (name, option["name"])
        if option["name"] == "method" and name != "balance":
            continue  # the package runs the surface method through run_operation, not this binding
        default = parameters[option["name"]].default
        # The package spells "no setting" None where the description has a word for it.
        expected = option["default"]
        assert default == expected or (default is None and expected in ("auto", "none")), (name, option)
        assert re.search(rf"\b{option['name']}\b", signature), (name, option["name"], "_core.pyi")


def test_readme_tables_name_every_option():
    with open(os.path.join(ROOT, "README.md")) as readme:
        text = readme.read()
    table = text[text.index("| Subcommand | Tool flags (default) |") :]
    table = table[: table.index("\n\n")]
    rows = {row.split("|")[1].strip().strip("`"): row for row in table.splitlines()[2:]}
    for name, operation in DESCRIPTIONS.items():
        if not operation["options"]:
            continue
        row = rows[name.replace("_", "-")]
        for option in operation["options"]:
            words = [f"--{w}" for w in option["words"]] if option["name"] == "direction" else [_flag(name, option)]
            for word in words:
                assert word in row, (name, word)
            if option["type"] != "flag" and option["default"] is not None:
                shown = option["default"]
                shown = int(shown) if isinstance(shown, float) and shown.is_integer() else shown
                assert f"{words[0]} {shown}" in row, (name, option["name"], shown)


def test_options_are_refused_by_name():
    for name, operation in DESCRIPTIONS.items():
        for option in operation["options"]:
            with pytest.raises(ValueError, match=option["name"]):
                kestimage.check_options(name, {option["name"]: object()})
    with pytest.raises(ValueError, match="takes no option"):
        kestimage.check_options("balance", {"levels": 3})


@pytest.mark.parametrize(
    "name,option,given,canonical",
    [
        ("flatfield", "mode", "gray", "grey"),
        ("flatfield", "mode", "color", "colour"),
        ("balance", "fallback", "gray-world", "grey-world"),
        ("flatfield", "max_gain", None, "none"),
        ("flatfield", "max_gain", 2, 2.0),
    ],
)
def test_both_spellings_are_taken(name, option, given, canonical):
    assert kestimage.check_options(name, {option: given})[option] == canonical
