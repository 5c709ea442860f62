// Bindings of the filters area: the sawtooth removal and the switching
// median filter.
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "filters/filters.hpp"
#include "operations.hpp"

namespace kestpy {

namespace {

// Both filters take grey, colour and colour-with-alpha frames.
ArrayRule filterRule(bool inplace)
{
    return {"img", {CV_8U}, {1, 3, 4}, inplace ? Access::InPlace : Access::Read};
}

// The median filter works on one plane: the channels are filtered apart and
// merged back only when all are done, so that a failure midway leaves the
// frame as it was (a grey frame is filtered where it is).
// threshold < 0: the switching median; otherwise the thresholded median.
void medianPerChannel(cv::Mat& image, int threshold)
{
    const auto filter = [threshold](cv::Mat& plane) {
        if (threshold < 0)
            kest::switchingMedianFilter(plane);
        else
            kest::thresholdedMedianFilter(plane, threshold);
    };
    if (image.channels() == 1) {
        filter(image);
        return;
    }
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    for (cv::Mat& plane : planes)
        filter(plane);
    cv::merge(planes, image);
}

// Runs filter on img in place, or on a new copy of it.
py::array filtered(const py::handle& img, bool inplace, const std::function<void(cv::Mat&)>& filter)
{
    if (inplace) {
        Pixels image = pixels(img, filterRule(true));
        withoutGil([&] { filter(image.mat); });
        return image.array;
    }
    const Pixels image = pixels(img, filterRule(false));
    Pixels out = newPixelsLike(image, CV_8U);
    withoutGil([&] {
        image.mat.copyTo(out.mat);
        filter(out.mat);
    });
    return out.array;
}

} // namespace

py::array smooth(const py::handle& img, bool inplace, const Smoothing& blur)
{
    return filtered(img, inplace, blur);
}

py::array denoise(const py::handle& img, bool inplace, const std::optional<int>& threshold)
{
    if (threshold && (*threshold < 0 || *threshold > 255))
        throw py::value_error("threshold must be 0 to 255, or None, not " + std::to_string(*threshold));
    const int level = threshold ? *threshold : -1;
    return filtered(img, inplace, [level](cv::Mat& image) { medianPerChannel(image, level); });
}

void bindFilters(py::module_& module)
{
    module.def(
        "smooth",
        [](const py::handle& img, bool inplace) {
            return smooth(img, inplace, [](cv::Mat& image) { kest::dispelSawtooth(image); });
        },
        py::arg("img"), py::arg("inplace") = false);
    module.def("denoise", &denoise, py::arg("img"), py::arg("inplace") = false,
               py::arg("threshold") = py::none());
}

} // namespace kestpy
