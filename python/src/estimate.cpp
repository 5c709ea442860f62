// Bindings of the flat-field estimate from ordinary frames.
#include <pybind11/stl.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "estimate/estimate.hpp"

namespace kestpy {

namespace {

py::dict estimateFlatField(const py::handle& frames, bool estimateDark, const py::handle& dark,
                           double smoothness, int grid, bool sharedShape)
{
    // The matrices in stack share the arrays' memory without owning it. kept holds those arrays
    // until the function returns, also while the GIL is released and other threads may drop their
    // references.
    std::vector<Pixels> kept;
    std::vector<cv::Mat> stack;
    // An array is split along its first axis: shape (5, 480, 640) gives five grey frames of 480 x
    // 640. Anything else is iterated as it is; the borrow itself checks no type.
    const py::sequence sequence = py::isinstance<py::array>(frames)
                                      ? py::sequence(py::list(py::reinterpret_borrow<py::object>(frames)))
                                      : py::reinterpret_borrow<py::sequence>(frames);
    for (const py::handle frame : sequence) {
        kept.push_back(pixels(frame, {"frames", {CV_8U, CV_16U, CV_32F}, {1, 3}}));
        stack.push_back(kept.back().mat);
    }
    // This has to come before the uses of stack.front() and kept.front() below, which need at
    // least one frame.
    if (stack.empty())
        throw py::value_error("frames must hold at least one frame");
    if (!kest::isEstimateStack(stack))
        throw py::value_error("frames must all have one size (16 x 16 or more) and dtype (uint8, uint16 or "
                              "float32), grey or colour");
    if (smoothness < 0)
        throw py::value_error("smoothness must be 0 (chosen from the frames) or more, not " +
                              std::to_string(smoothness));
    if (grid < 8)
        throw py::value_error("grid must be 8 or more, not " + std::to_string(grid));
    kest::FlatFieldEstimateOptions options;
    options.estimateDark = estimateDark;
    options.smoothness = smoothness;
    options.grid = grid;
    options.sharedShape = sharedShape;
    // Declared outside the branch because options.dark shares its memory, which the estimate reads
    // further down.
    Pixels darkPixels;
    if (!dark.is_none()) {
        // The dark field must have the frames' channel count. For grey frames that is 1, which
        // takes H x W as well as H x W x 1.
        darkPixels = pixels(dark, {"dark", {CV_32F}, {stack.front().channels()}});
        if (darkPixels.mat.size() != stack.front().size())
            throw py::value_error("dark must have the frames' size, not " + shapeText(darkPixels.array));
        options.dark = darkPixels.mat;
    }
    kest::FlatFieldEstimate estimate;
    withoutGil([&] { estimate = kest::estimateFlatField(stack, options); });
    // The first frame decides the layout of both result fields. Grey frames may mix H x W and H x
    // W x 1, since both become one-channel matrices.
    const bool flat = kept.front().flat;
    const int channels = estimate.flat.channels();
    Pixels field = newPixels(estimate.flat.rows, estimate.flat.cols, CV_32F, channels, flat);
    // The copy lands in the numpy buffer because field was made with the estimate's size and
    // channels; a mismatch would make copyTo allocate elsewhere.
    estimate.flat.copyTo(field.mat);
    Pixels darkField = newPixels(estimate.dark.rows, estimate.dark.cols, CV_32F, channels, flat);
    estimate.dark.copyTo(darkField.mat);
    py::list brightness;
    // A cv::Scalar has four numbers, and those past the channel count are dropped: a colour entry
    // gives a row of three, a grey one a row of one.
    for (const cv::Scalar& b : estimate.brightness) {
        py::list row;
        for (int c = 0; c < channels; ++c)
            row.append(b[c]);
        brightness.append(row);
    }
    py::dict result;
    result["flat"] = field.array;
    result["dark"] = darkField.array;
    result["brightness"] = brightness;
    result["smoothness"] = estimate.smoothness;
    result["explained"] = estimate.explained;
    return result;
}

// The estimate that frameBrightness and gainsOfFlat read: its flat and dark
// fields, checked against each other.
kest::FlatFieldEstimate fieldsOf(const Pixels& flat, const Pixels& dark)
{
    // The estimate's matrices share the memory of flat and dark, so both Pixels must outlive it.
    // Its other members keep their defaults.
    kest::FlatFieldEstimate estimate;
    estimate.flat = flat.mat;
    if (dark.mat.size() != flat.mat.size() || dark.mat.channels() != flat.mat.channels())
        throw py::value_error("dark must have the flat field's shape (" + shapeText(flat.array) + "), not " +
                              shapeText(dark.array));
    estimate.dark = dark.mat;
    return estimate;
}

std::vector<double> frameBrightness(const py::handle& frame, const py::handle& flat, const py::handle& dark)
{
    // The flat field is read first because its channel count sets the rule for the other two: a
    // colour flat refuses a grey frame or dark field.
    const Pixels field = pixels(flat, {"flat", {CV_32F}, {1, 3}});
    const Pixels darkField = pixels(dark, {"dark", {CV_32F}, {field.mat.channels()}});
    const Pixels samples = pixels(frame, {"frame", {CV_8U, CV_16U, CV_32F}, {field.mat.channels()}});
    if (samples.mat.size() != field.mat.size())
        throw py::value_error("frame must have the flat field's shape (" + shapeText(field.array) +
                              "), not " + shapeText(samples.array));
    const kest::FlatFieldEstimate estimate = fieldsOf(field, darkField);
    cv::Scalar brightness;
    withoutGil([&] { brightness = kest::frameBrightness(samples.mat, estimate); });
    // The scalar's four values are cut to the channel count, and pybind11's stl.h turns the vector
    // into a Python list.
    return std::vector<double>(brightness.val, brightness.val + field.mat.channels());
}

// The mean per channel of a frame as the tool takes it (cv::mean), for the
// level an estimate's map keeps.
std::vector<double> frameMean(const py::handle& frame)
{
    const Pixels samples = pixels(frame, {"frame", {CV_8U, CV_16U, CV_32F}, {1, 3}});
    cv::Scalar mean;
    withoutGil([&] { mean = cv::mean(samples.mat); });
    return std::vector<double>(mean.val, mean.val + samples.mat.channels());
}

py::array gainsOfFlat(const py::handle& flat)
{
    const Pixels field = pixels(flat, {"flat", {CV_32F}, {1, 3}});
    Pixels gains = newPixelsLike(field, CV_32F);
    // The gains are computed into a matrix of their own, then copied into the array that Python
    // will own. The input field is not changed.
    withoutGil([&] { kest::gainsOfFlat(field.mat).copyTo(gains.mat); });
    return gains.array;
}

} // namespace

void bindEstimate(py::module_& module)
{
    // Everything after frames is keyword-only, so options can be added without shifting positions.
    // The defaults for dark and smoothness mean no given dark field and a smoothness chosen from
    // the frames.
    module.def("estimate_flat_field", &estimateFlatField, py::arg("frames"), py::kw_only(),
               py::arg("estimate_dark") = false, py::arg("dark") = py::none(), py::arg("smoothness") = 0.0,
               py::arg("grid") = 128, py::arg("shared_shape") = false,
               "The flat field (mean 1 per channel), dark field, per-frame brightness, smoothness used and "
               "variance explained of a stack of frames of the same optics, channels in the frames' order.");
    module.def("frame_brightness", &frameBrightness, py::arg("frame"), py::arg("flat"), py::arg("dark"),
               "The brightness per channel of one more frame under a fitted flat and dark field.");
    module.def("frame_mean", &frameMean, py::arg("frame"), "The mean per channel of a frame (cv::mean).");
    module.def("gains_of_flat", &gainsOfFlat, py::arg("flat"), "The gain map of a flat field: 1 / flat.");
}

} // namespace kestpy
