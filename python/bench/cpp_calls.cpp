// kest_python_bench: the C++ calls that the package's functions make, timed
// in C++ on the caller's array, for python/bench/overhead.py to set beside the
// Python calls in the same process on the same pixels. Built with the
// benchmarks, never installed.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "balance/balance.hpp"
#include "calibration/calibration.hpp"
#include "filters/filters.hpp"
#include "flatfield/flatfield.hpp"
#include "geometry/geometry.hpp"
#include "wavelet/wavelet.hpp"

namespace py = pybind11;

namespace {

using Call = std::function<void(cv::Mat& frame, const cv::Mat& gain)>;

const std::map<std::string, Call>& calls()
{
    static const std::map<std::string, Call> table{
        {"white_balance",
         [](cv::Mat& frame, const cv::Mat&) {
             kest::OtsuStats stats{};
             kest::whiteBalance(frame, stats);
         }},
        {"correct_background",
         [](cv::Mat& frame, const cv::Mat&) {
             kest::OtsuStats stats{};
             kest::backgroundCorrection(frame, stats);
         }},
        {"flat_field_gain",
         [](cv::Mat& frame, const cv::Mat&) {
             cv::Mat map(frame.size(), CV_32FC3);
             kest::OtsuStats stats{};
             kest::flatFieldGains(frame, map, cv::Scalar(), stats);
         }},
        {"two_point_gain",
         [](cv::Mat& frame, const cv::Mat&) {
             cv::Mat map(frame.size(), CV_32FC3);
             kest::twoPointGains(frame, map);
         }},
        {"apply_gain", [](cv::Mat& frame, const cv::Mat& gain) { kest::applyGainMap(frame, gain); }},
        {"smooth", [](cv::Mat& frame, const cv::Mat&) { kest::dispelSawtooth(frame); }},
        {"flip",
         [](cv::Mat& frame, const cv::Mat&) {
             kest::flipHorizontal(
                 {frame.data, static_cast<size_t>(frame.cols), static_cast<size_t>(frame.rows), 3});
         }},
    };
    return table;
}

// Seconds of each of `repeats` calls on a fresh copy of the frame (the copy
// is not timed).
std::vector<double> timeCall(const std::string& name, py::array_t<unsigned char, py::array::c_style> frame,
                             py::array_t<float, py::array::c_style> gain, int repeats)
{
    const Call& call = calls().at(name);
    const cv::Mat original(static_cast<int>(frame.shape(0)), static_cast<int>(frame.shape(1)), CV_8UC3,
                           frame.mutable_data());
    const cv::Mat gains(static_cast<int>(gain.shape(0)), static_cast<int>(gain.shape(1)), CV_32FC3,
                        gain.mutable_data());
    std::vector<double> seconds;
    py::gil_scoped_release release;
    cv::Mat work = original.clone();
    for (int i = 0; i < repeats; ++i) {
        original.copyTo(work);
        const auto start = std::chrono::steady_clock::now();
        call(work, gains);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return seconds;
}

} // namespace

PYBIND11_MODULE(kest_python_bench, module)
{
    module.def("time_call", &timeCall, py::arg("name"), py::arg("frame"), py::arg("gain"),
               py::arg("repeats"));
}
