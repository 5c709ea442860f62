// Bindings of the tone area: the tone tables, and applying them to a frame.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <pybind11/pybind11.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "frame/frame.hpp"
#include "operations.hpp"
#include "tone/tone.hpp"

namespace kestpy {

namespace {

// A table given from Python (any uint8 array of `entries` samples), or
// nothing for None.
std::optional<std::vector<unsigned char>> optionalTable(const py::object& table, const char* name,
                                                        py::ssize_t entries = 256)
{
    if (table.is_none())
        return std::nullopt;
    // The type is not converted here: a Python list of ints becomes a wider integer array and is
    // refused below. A strided view is copied into contiguous order, which the linear read at the
    // end needs.
    const py::array array = py::array::ensure(table, py::array::c_style);
    if (!array || !py::array_t<unsigned char>::check_(array))
        throw py::value_error(std::string(name) + " must be a uint8 table");
    // Only the total is compared, not the shape, so a 16 x 16 array passes for 256 entries and a
    // flat one for the square saturation table.
    if (array.size() != entries)
        throw py::value_error(std::string(name) + " must hold " + std::to_string(entries) + " entries, not " +
                              std::to_string(array.size()));
    const auto* data = static_cast<const unsigned char*>(array.data());
    // The copy gives the table storage of its own, so that no Python object is read once the GIL
    // is released.
    return std::vector<unsigned char>(data, data + entries);
}

// The tables applied by the library, in its one order (kest::applyToneTables).
py::array applyTables(const py::handle& img, const py::object& gamma, const py::object& contrast,
                      const py::object& saturation, const py::object& gainRed, const py::object& gainGreen,
                      const py::object& gainBlue, bool inplace, bool rgb)
{
    // The six tables are checked before the image is opened or a result allocated, so a bad table
    // throws with an in-place frame untouched.
    const auto gammaTable = optionalTable(gamma, "gamma");
    const auto contrastTable = optionalTable(contrast, "contrast");
    const auto saturationTable =
        optionalTable(saturation, "saturation", static_cast<py::ssize_t>(kest::kSaturationTableSize));
    const auto red = optionalTable(gainRed, "gain_red");
    const auto green = optionalTable(gainGreen, "gain_green");
    const auto blue = optionalTable(gainBlue, "gain_blue");

    Pixels image = pixels(img, {"img", {CV_8U}, {1, 3}, inplace ? Access::InPlace : Access::Read});
    // In place, out.mat is another header on the same samples, so what is written to it lands in
    // the caller's array.
    Pixels out = inplace ? image : newPixelsLike(image, CV_8U);
    // Relies on optionalTable having refused every count but 256, as a longer vector would overrun
    // the array. A missing table stays an empty optional instead of becoming 256 zeros.
    const auto fixed = [](const std::optional<std::vector<unsigned char>>& table) {
        std::optional<std::array<unsigned char, 256>> copy;
        if (table) {
            copy.emplace();
            std::copy(table->begin(), table->end(), copy->begin());
        }
        return copy;
    };
    kest::ToneTables tables;
    tables.gainRed = fixed(red);
    tables.gainGreen = fixed(green);
    tables.gainBlue = fixed(blue);
    tables.gamma = fixed(gammaTable);
    tables.contrast = fixed(contrastTable);
    tables.saturation = saturationTable;
    withoutGil([&] {
        if (!inplace)
            image.mat.copyTo(out.mat);
        kest::applyToneTables(out.mat, tables, rgb);
    });
    return out.array;
}

} // namespace

void checkGamma(double gamma)
{
    // The library's bounds are single-precision values.
    const float g = static_cast<float>(gamma);
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // too. The narrowing above matters at the lower end: 0.2 as a double is slightly less than
    // 0.2f and would be refused if compared as it came.
    if (!(g >= 0.2f && g <= 1.5f))
        throw py::value_error("gamma must be between 0.2 and 1.5, not " +
                              py::repr(py::float_(gamma)).cast<std::string>());
}

void checkContrast(int contrast)
{
    if (contrast < 0 || contrast > 100)
        throw py::value_error("contrast must be 0 to 100 (50 leaves levels alone), not " +
                              std::to_string(contrast));
}

void checkSaturation(int saturation)
{
    if (saturation < 0 || saturation > 255)
        throw py::value_error("saturation must be 0 to 255 (in 1/128; 128 leaves colour alone), not " +
                              std::to_string(saturation));
}

void checkGain(int gain, const char* colour)
{
    // 64 is unity, so the top of 255 is a gain of just under 4 (255 / 64 = 3.98). The colour only
    // names the channel in the message.
    if (gain < 0 || gain > 255)
        throw py::value_error(std::string("gains: the ") + colour + " gain must be 0 to 255 (in 1/64), not " +
                              std::to_string(gain));
}

py::array tableArray(const unsigned char* table, py::ssize_t rows, py::ssize_t cols)
{
    // A single row gives shape (cols,), not (1, cols): the 256-entry tables come out flat, the
    // saturation table as 256 x 256. Both are contiguous, so one memcpy fills them.
    py::array_t<unsigned char> array =
        rows == 1 ? py::array_t<unsigned char>(cols) : py::array_t<unsigned char>({rows, cols});
    std::memcpy(array.mutable_data(), table, static_cast<size_t>(rows * cols));
    // Done last, because mutable_data throws on an array that is not writeable.
    array.attr("setflags")(py::arg("write") = false);
    return array;
}

void bindTone(py::module_& module)
{
    module.def(
        "gamma_table",
        [](double gamma) {
            checkGamma(gamma);
            kest::ToneTable table;
            kest::buildGammaTable(static_cast<float>(gamma), table);
            return tableArray(table, 1, 256);
        },
        py::arg("gamma"));
    module.def(
        "contrast_table",
        [](int contrast) {
            checkContrast(contrast);
            kest::ToneTable table;
            kest::buildContrastTable(contrast, table);
            return tableArray(table, 1, 256);
        },
        py::arg("contrast"));
    module.def(
        "saturation_table",
        [](int saturation) {
            checkSaturation(saturation);
            // tableArray reads 256 x 256 = 65536 bytes from this buffer, so kSaturationTableSize
            // must be no smaller.
            std::vector<unsigned char> table(kest::kSaturationTableSize);
            kest::buildSaturationTable(saturation, table.data());
            return tableArray(table.data(), 256, 256);
        },
        py::arg("saturation"));
    module.def(
        "gain_table",
        [](int gain, const char* colour) {
            checkGain(gain, colour);
            kest::ToneTable table;
            kest::buildGainTable(gain, table);
            return tableArray(table, 1, 256);
        },
        py::arg("gain"), py::arg("colour"));
    // Tables made by the functions above can be passed straight back: they are read-only, and
    // optionalTable only reads them.
    module.def("apply_tables", &applyTables, py::arg("img"), py::arg("gamma") = py::none(),
               py::arg("contrast") = py::none(), py::arg("saturation") = py::none(),
               py::arg("gain_red") = py::none(), py::arg("gain_green") = py::none(),
               py::arg("gain_blue") = py::none(), py::arg("inplace") = false, py::arg("rgb") = false);
}

} // namespace kestpy
