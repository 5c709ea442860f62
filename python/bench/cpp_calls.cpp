// kest_python_bench: the C++ calls that the package's functions make, timed
// in C++ on the caller's array, for python/bench/overhead.py to set beside the
// Python calls in the same process on the same pixels. Built with the
// benchmarks, never installed.
#include <ctime>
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

// frame is corrected in place; gain is a map of its size for apply_gain and
// the output of the maps, owned by the caller as a C++ host owns it.
using Call = std::function<void(cv::Mat& frame, cv::Mat& gain)>;

const std::map<std::string, Call>& calls()
{
    static const std::map<std::string, Call> table{
        {"white_balance",
         [](cv::Mat& frame, cv::Mat&) {
             kest::OtsuStats stats{};
             kest::whiteBalance(frame, stats);
         }},
        {"correct_background",
         [](cv::Mat& frame, cv::Mat&) {
             kest::OtsuStats stats{};
             kest::backgroundCorrection(frame, stats);
         }},
        {"flat_field_gain",
         [](cv::Mat& frame, cv::Mat& map) {
             kest::OtsuStats stats{};
             kest::flatFieldGains(frame, map, cv::Scalar(), stats);
         }},
        {"two_point_gain", [](cv::Mat& frame, cv::Mat& map) { kest::twoPointGains(frame, map); }},
        {"apply_gain", [](cv::Mat& frame, cv::Mat& gain) { kest::applyGainMap(frame, gain); }},
        {"smooth", [](cv::Mat& frame, cv::Mat&) { kest::dispelSawtooth(frame); }},
        {"flip",
         [](cv::Mat& frame, cv::Mat&) {
             kest::flipHorizontal(
                 {frame.data, static_cast<size_t>(frame.cols), static_cast<size_t>(frame.rows), 3});
         }},
    };
    return table;
}

cv::Mat wrap(py::array& array, int type)
{
    return cv::Mat(static_cast<int>(array.shape(0)), static_cast<int>(array.shape(1)), type,
                   array.mutable_data());
}

// CPU seconds of the calling thread: the machine's other load does not count.
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Thread CPU seconds of each of `repeats` calls on `work`, which takes a fresh copy of
// `original` before each (not timed). The arrays come from numpy, so that
// both sides work on memory allocated alike.
std::vector<double> timeCall(const std::string& name, py::array_t<unsigned char, py::array::c_style> original,
                             py::array_t<unsigned char, py::array::c_style> work,
                             py::array_t<float, py::array::c_style> gain, int repeats)
{
    const Call& call = calls().at(name);
    const cv::Mat source = wrap(original, CV_8UC3);
    cv::Mat frame = wrap(work, CV_8UC3);
    cv::Mat gains = wrap(gain, CV_32FC3);
    std::vector<double> seconds;
    py::gil_scoped_release release;
    for (int i = 0; i < repeats; ++i) {
        source.copyTo(frame);
        const double start = threadSeconds();
        call(frame, gains);
        seconds.push_back(threadSeconds() - start);
    }
    return seconds;
}

} // namespace

PYBIND11_MODULE(kest_python_bench, module)
{
    module.def("time_call", &timeCall, py::arg("name"), py::arg("original"), py::arg("work"), py::arg("gain"),
               py::arg("repeats"));
}
