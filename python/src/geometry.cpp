// Bindings of the geometry area: the flips.
#include <pybind11/pybind11.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "operations.hpp"

namespace kestpy {

py::array flip(const py::handle& img, int axis, bool inplace, const Flipping& flipRows)
{
    // numpy's axes: 0 reverses the rows (upside down), 1 the pixels of each
    // row (mirror).
    if (axis != 0 && axis != 1)
        throw py::value_error("axis must be 0 (upside down) or 1 (left to right), not " +
                              std::to_string(axis));
    // Pixels move whole: every depth of the frames the package takes.
    ArrayRule rule = frameRule("img", inplace ? Access::InPlace : Access::Read);
    rule.allowEmpty = true;
    Pixels image = pixels(img, rule);
    Pixels out = inplace ? image : newPixelsLike(image, image.mat.depth());
    withoutGil([&] {
        if (!inplace)
            image.mat.copyTo(out.mat);
        if (out.mat.empty())
            return;
        flipRows({out.mat.data, static_cast<size_t>(out.mat.cols), static_cast<size_t>(out.mat.rows),
                  out.mat.elemSize()},
                 axis == 1);
    });
    return out.array;
}

void bindGeometry(py::module_& module)
{
    module.def(
        "flip",
        [](const py::handle& img, int axis, bool inplace) {
            return flip(img, axis, inplace, [](const kest::PixelRows& rows, bool horizontal) {
                if (horizontal)
                    kest::flipHorizontal(rows);
                else
                    kest::flipVertical(rows);
            });
        },
        py::arg("img"), py::arg("axis"), py::arg("inplace") = false);
}

} // namespace kestpy
