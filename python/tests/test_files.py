"""The file front end (files/, bound in kestimage._core) as the package uses
it: image files read as the kestimage tool reads them, written without ever
losing a file, listed as the tool lists them, converted to a correction's form
and back; gain maps saved and read with their sidecars."""

import json
import os
import pickle

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")
pytest.importorskip("dask")

from kestimage import _core, batch  # noqa: E402


def samples(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return rng.uniform(0.5, 2.0, shape).astype(dtype)
    return rng.integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)


# ---------------------------------------------------------------------------
# Reading and writing


@pytest.mark.parametrize(
    "name, shape, dtype",
    [
        ("grey.png", (5, 7), np.uint8),
        ("deep.tif", (5, 7, 3), np.uint16),
        ("alpha.png", (5, 7, 4), np.uint8),
        ("deep-alpha.png", (5, 7, 4), np.uint16),
        ("floats.tiff", (5, 7), np.float32),
    ],
)
def test_an_image_reads_back_as_it_was_written(tmp_path, name, shape, dtype):
    image = samples(shape, dtype)
    assert batch.write_image(tmp_path / name, image) is None
    read = batch.read_image(tmp_path / name)
    assert read.dtype == image.dtype and read.shape == image.shape
    assert np.array_equal(read, image)


def test_a_jpeg_is_read_the_way_up_its_orientation_tag_says(tmp_path):
    ok, jpeg = cv2.imencode(".jpg", samples((24, 40, 3), np.uint8))
    stored = cv2.imdecode(jpeg, cv2.IMREAD_UNCHANGED)
    # An Exif segment after the start of the image: one entry, orientation 6
    # (the stored picture turned 90 degrees clockwise for display).
    exif = bytes(
        [0xFF, 0xE1, 0, 34, *b"Exif", 0, 0, *b"II", 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6]
        + [0] * 7
    )
    data = jpeg.tobytes()
    (tmp_path / "turned.jpg").write_bytes(data[:2] + exif + data[2:])
    assert np.array_equal(batch.read_image(tmp_path / "turned.jpg"), cv2.rotate(stored, cv2.ROTATE_90_CLOCKWISE))


def test_a_16_bit_frame_goes_to_an_8_bit_format_at_8_bits_with_a_note(tmp_path):
    image = np.array([[0, 256, 1000, 65535]], np.uint16)
    note = batch.write_image(tmp_path / "a.bmp", image)
    assert note == "written at 8 bits: .bmp files hold no 16-bit samples"
    assert batch.read_image(tmp_path / "a.bmp").tolist() == [[0, 1, 4, 255]]


def test_write_image_replaces_a_file_only_when_forced(tmp_path):
    image = samples((4, 6, 3), np.uint8)
    target = tmp_path / "a.png"
    target.write_bytes(b"earlier result")
    os.chmod(target, 0o640)
    with pytest.raises(FileExistsError):
        batch.write_image(target, image)
    assert target.read_bytes() == b"earlier result"
    # A link that leads nowhere is a name in use too: neither it nor the file
    # it names is written.
    (tmp_path / "link.png").symlink_to(tmp_path / "nowhere.png")
    with pytest.raises(FileExistsError):
        batch.write_image(tmp_path / "link.png", image)
    assert not (tmp_path / "nowhere.png").exists()

    batch.write_image(target, image, force=True)
    assert np.array_equal(batch.read_image(target), image)
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["a.png", "link.png"]  # no temporary file left


@pytest.mark.parametrize(
    "name, content, reason",
    [
        ("missing.png", None, "no such file"),
        ("folder.png", "folder", "is a folder, not an image file"),
        ("empty.png", b"", "the file is empty"),
        ("notes.tif", b"notes", "not an image that can be read"),
    ],
)
def test_a_file_that_cannot_be_read_is_named_with_the_reason(tmp_path, name, content, reason):
    path = tmp_path / name
    if content == "folder":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    path = str(path)
    with pytest.raises(batch.ImageFileError) as raised:
        batch.read_image(path)
    error = raised.value
    assert isinstance(error, OSError) and error.path == path and error.reason.startswith(reason)
    assert str(error) == f"{path}: {error.reason}"
    # Raised on a cluster's worker, it comes back whole.
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), again.path, again.reason) == (batch.ImageFileError, error.path, error.reason)


def test_write_image_names_what_it_cannot_write(tmp_path):
    image = samples((4, 6, 3), np.uint8)
    with pytest.raises(batch.ImageFileError, match=r"a\.unknown: cannot encode a \.unknown file"):
        batch.write_image(tmp_path / "a.unknown", image)
    with pytest.raises(batch.ImageFileError) as raised:
        batch.write_image(tmp_path / "missing" / "a.png", image)
    assert raised.value.reason.startswith(f"cannot write in {tmp_path / 'missing'} (No such file")
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------
# Folders


def test_image_files_are_the_tools(tmp_path):
    folder = tmp_path / "in"
    (folder / "sub").mkdir(parents=True)
    (folder / "looks-like.png").mkdir()
    for name in ("b.PNG", "a.jpg", "notes.txt", "sub-d.png", "sub/c.tif"):
        (folder / name).write_bytes(b"")
    (folder / "broken.png").symlink_to(tmp_path / "nowhere.png")

    assert batch.image_files(folder) == [str(folder / n) for n in ("a.jpg", "b.PNG", "sub-d.png")]
    # Part by part: the subfolder's files come right after its name.
    assert batch.image_files([folder], recursive=True) == [
        str(folder / n) for n in ("a.jpg", "b.PNG", "sub/c.tif", "sub-d.png")
    ]
    # Files as they are given, even missing ones (their reading names them).
    given = [str(folder / "notes.txt"), str(tmp_path / "missing.png"), str(folder / "sub")]
    assert batch.image_files(given) == given[:2] + [str(folder / "sub" / "c.tif")]


# ---------------------------------------------------------------------------
# Gain maps


def test_a_saved_gain_map_reads_back_with_its_sidecar(tmp_path):
    gain = samples((6, 8, 3), np.float32)
    source = {"role": "flat", "file": "flat.tif", "width": 8, "height": 6, "channels": 3, "depth": 16}
    sidecar = batch.save_gain_map(tmp_path / "gain.tiff", gain, targets=(200, 180, 160), sources=[source])
    assert sidecar == json.loads((tmp_path / "gain.json").read_text())
    assert sidecar["targets"] == {"red": 160.0, "green": 180.0, "blue": 200.0}
    assert (sidecar["made_by"], sidecar["flats"], sidecar["sources"]) == ("flat", 1, [source])
    read, loaded = _core.read_gain_map(tmp_path / "gain.tiff")
    assert np.array_equal(read.view(np.uint32), gain.view(np.uint32)) and loaded == sidecar

    # Neither file is replaced unless forced, and the sidecar alone is enough
    # to refuse.
    with pytest.raises(FileExistsError):
        batch.save_gain_map(tmp_path / "gain.tiff", gain * 2, targets=(1, 1, 1))
    os.unlink(tmp_path / "gain.tiff")
    with pytest.raises(FileExistsError):
        batch.save_gain_map(tmp_path / "gain.tiff", gain * 2, targets=(1, 1, 1))
    assert sorted(os.listdir(tmp_path)) == ["gain.json"]
    batch.save_gain_map(tmp_path / "gain.tiff", gain * 2, targets=(1, 1, 1), made_by="estimate", force=True)
    assert np.array_equal(batch.read_gain_map(tmp_path / "gain.tiff"), gain * 2)


@pytest.mark.parametrize(
    "change, message",
    [
        ({"gain": 0.0}, "gain has a gain of 0 at x 1, y 2, red; not saved"),
        ({"targets": (1.0, 2.0)}, "targets: one per channel of the map \\(3\\), not 2"),
        ({"made_by": "guess"}, "made_by: 'guess' is not flat, estimate or flatfield"),
        ({"sources": [{"role": "flat"}]}, 'every source needs "file"'),
    ],
    ids=lambda c: next(iter(c)) if isinstance(c, dict) else None,
)
def test_save_gain_map_refuses_what_is_no_map(tmp_path, change, message):
    arguments = {"gain": samples((4, 4, 3), np.float32), "targets": (1.0, 1.0, 1.0)}
    if "gain" in change:
        arguments["gain"][2, 1, 2] = change.pop("gain")
    arguments.update(change)
    with pytest.raises(ValueError, match=message):
        batch.save_gain_map(tmp_path / "gain.tiff", **arguments)
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------
# The forms a correction takes


FORMS = [  # form, the file's frame, the form's frame
    ("colour", ((4, 5), np.uint8), (4, 5, 3)),
    ("colour", ((4, 5, 4), np.uint16), (4, 5, 3)),
    ("planes", ((4, 5, 2), np.uint8), (4, 5)),
    ("planes", ((4, 5, 3), np.uint16), (4, 5, 3)),
    ("pixels", ((4, 5, 4), np.uint16), (4, 5, 4)),
    ("as read", ((4, 5, 2), np.float32), (4, 5, 2)),
]


@pytest.mark.parametrize("form, file, shape", FORMS, ids=[f"{f}-{len(s)}-{np.dtype(d).name}" for f, (s, d), _ in FORMS])
def test_a_frame_goes_to_its_form_and_back(form, file, shape):
    pixels = samples(*file)
    converted = _core.convert_for_correction(pixels, form)
    as_read = form == "as read"
    assert converted.image.shape == shape and converted.image.dtype == (pixels.dtype if as_read else np.uint8)
    restored = _core.restore_from_correction(converted, converted.image)
    assert restored.shape == pixels.shape and restored.dtype == pixels.dtype
    if pixels.dtype == np.uint8 or as_read:
        assert np.array_equal(restored, pixels)
        return
    # A 16-bit frame is stretched over its own range of colour samples; it
    # comes back within an 8-bit step of it, an alpha channel taken along
    # (pixels) within one of 257.
    colours = pixels[..., :3]
    assert converted.scaled and converted.range == (colours.min(), colours.max())
    assert (converted.image.min(), converted.image.max()) == (0, 255)
    step = (colours.max() - colours.min()) / 255
    error = np.abs(restored.astype(np.int64) - pixels)
    assert error[..., :3].max() <= step / 2 + 1
    if pixels.shape[-1] == 4:
        assert error[..., 3].max() <= (257 / 2 + 1 if form == "pixels" else 0)


def test_forms_refuse_what_they_cannot_take():
    with pytest.raises(batch.ImageFileError) as raised:
        _core.convert_for_correction(samples((4, 5, 3), np.int16), "colour", "a.tif")
    assert raised.value.path == "a.tif"
    assert raised.value.reason == "16-bit signed samples are not taken: 8- or 16-bit or float frames only"
    with pytest.raises(batch.ImageFileError, match="5 channels are not taken"):
        _core.convert_for_correction(samples((4, 5, 5), np.uint8), "planes")
    with pytest.raises(ValueError, match="form: 'grey' is not colour, planes, pixels or as read"):
        _core.convert_for_correction(samples((4, 5), np.uint8), "grey")
    converted = _core.convert_for_correction(samples((4, 5), np.uint8), "colour")
    with pytest.raises(ValueError, match=r"shape \(4, 5\)\) must have the dtype and shape of the converted image"):
        _core.restore_from_correction(converted, samples((4, 5), np.uint8))


def test_a_gain_map_is_measured_on_the_bits_a_frame_uses():
    frame = np.array([[[0, 1000, 4095]]], np.uint16)  # a 12-bit camera's
    measured, scale = _core.for_gain_measurement(frame)
    assert scale == 255 / 4095 and measured.tolist() == [[[0, 62, 255]]]
    grey, _ = _core.for_gain_measurement(np.full((2, 2), 100, np.uint8))
    assert grey.shape == (2, 2, 3) and (grey == 100).all()
    with pytest.raises(batch.ImageFileError, match="dark.tif: a black frame, with no illumination to measure"):
        _core.for_gain_measurement(np.zeros((2, 2), np.uint16), "dark.tif")


# ---------------------------------------------------------------------------
# Metadata and the outputs' settings


def _with_chunks(png: bytes, chunks) -> bytes:
    """A PNG's bytes with chunks put in after its header chunk."""
    import struct
    import zlib

    made = b"".join(
        struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data)) for kind, data in chunks
    )
    return png[:33] + made + png[33:]


def _chunk(png: bytes, kind: bytes):
    at = png.find(kind)
    return None if at < 0 else png[at + 4:at + 4 + int.from_bytes(png[at - 4:at], "big")]


def test_batches_carry_a_png_s_resolution_and_text(tmp_path):
    frame = samples((300, 280, 3), np.uint8)
    ok, encoded = cv2.imencode(".png", frame)
    phys = (3937).to_bytes(4, "big") * 2 + b"\x01"
    text = b"Comment\x00stained with DAPI"
    folder = tmp_path / "in"
    folder.mkdir()
    (folder / "slide.png").write_bytes(_with_chunks(encoded.tobytes(), [(b"pHYs", phys), (b"tEXt", text)]))
    summary = batch.run([folder], tmp_path / "out", "smooth")
    assert len(summary.done) == 1
    written = (tmp_path / "out" / "slide.png").read_bytes()
    assert _chunk(written, b"pHYs") == phys
    assert b"Comment\x00\x00\x00\x00\x00stained with DAPI" in written  # as an iTXt chunk
    # A format that cannot hold text says so in the record.
    note = batch.write_image(tmp_path / "slide.bmp", frame, metadata_from=folder / "slide.png")
    assert note == ".bmp files cannot hold the input's resolution, text chunks: left out"


def test_jpeg_quality_and_png_compression(tmp_path):
    frame = cv2.GaussianBlur(samples((240, 320, 3), np.uint8), (5, 5), 0)
    batch.write_image(tmp_path / "low.jpg", frame, quality=20)
    batch.write_image(tmp_path / "high.jpg", frame, quality=98)
    assert os.path.getsize(tmp_path / "low.jpg") * 3 < os.path.getsize(tmp_path / "high.jpg")
    # The input's quality is the output's, unless told otherwise.
    folder = tmp_path / "in"
    folder.mkdir()
    batch.write_image(folder / "a.jpg", frame, quality=20)
    batch.run([folder], tmp_path / "kept", "flip", direction="horizontal")
    batch.run([folder], tmp_path / "told", "flip", direction="horizontal", quality=98)
    assert os.path.getsize(tmp_path / "kept" / "a.jpg") * 3 < os.path.getsize(tmp_path / "told" / "a.jpg")
    batch.write_image(tmp_path / "none.png", frame, compression=0)
    batch.write_image(tmp_path / "most.png", frame, compression=9)
    assert os.path.getsize(tmp_path / "most.png") < os.path.getsize(tmp_path / "none.png")
    for keywords in ({"quality": 0}, {"quality": 101}, {"compression": -2}, {"compression": 10}):
        with pytest.raises(ValueError, match="is not"):
            batch.write_image(tmp_path / "x.png", frame, **keywords)
        with pytest.raises(ValueError, match="is not"):
            batch.run([folder], tmp_path / "x", "flip", direction="horizontal", **keywords)
    assert not (tmp_path / "x.png").exists() and not (tmp_path / "x").exists()
