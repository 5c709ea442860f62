// The corrections as the module's functions and the Kest object's methods
// share them: argument checks, colour order, result arrays and exceptions
// here, the library call itself passed in (a pure function for the module,
// the object's method for Kest). Each call runs with the GIL released.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>

#include "balance/balance.hpp"
#include "geometry/geometry.hpp"
#include "wavelet/wavelet.hpp"

namespace kestpy {

namespace py = pybind11;

// ---- balance ----
using BalanceEstimate = std::function<std::optional<kest::Balance>(const cv::Mat& bgr)>;
// ((red, green, blue) gains in 1/64, (red, green, blue) means, the method's
// name).
py::tuple whiteBalance(const py::handle& img, bool rgb, const BalanceEstimate& estimate);
// The white balance's options from its keyword arguments; ValueError naming
// the one out of range.
kest::BalanceOptions balanceOptions(int clip, const std::string& fallback, int floor,
                                    const std::string& estimate);

// ---- wavelet ----
using BackgroundCorrection = std::function<kest::BackgroundOutcome(cv::Mat& bgr)>;
py::array correctBackground(const py::handle& img, bool inplace, bool rgb,
                            const BackgroundCorrection& correct);

// ---- flat field ----
// Writes the CV_32FC3 map of a BGR image; false when no balance is found.
using FlatFieldMap = std::function<bool(const cv::Mat& bgr, cv::Mat& gainMap)>;
py::array flatFieldGain(const py::handle& img, bool rgb, const py::handle& out, const FlatFieldMap& map);
// The two-point map of a flat frame: colourMap for 8-bit colour frames (into
// a CV_32FC3 map), the calibration core at other depths and channel counts.
using TwoPointMap = std::function<void(const cv::Mat& flat, cv::Mat& gainMap)>;
py::array twoPointGain(const py::handle& flat, const py::handle& out, const TwoPointMap& colourMap);

// ---- filters ----
using Smoothing = std::function<void(cv::Mat& image)>;
py::array smooth(const py::handle& img, bool inplace, const Smoothing& blur);
py::array denoise(const py::handle& img, bool inplace, const std::optional<int>& threshold);

// ---- geometry ----
using Flipping = std::function<void(const kest::PixelRows& image, bool horizontal)>;
py::array flip(const py::handle& img, int axis, bool inplace, const Flipping& flipRows);

} // namespace kestpy

namespace kestpy {

// ---- tone ----
// The settings' ranges, refused with a ValueError naming the setting.
void checkGamma(double gamma);
void checkContrast(int contrast);
void checkSaturation(int saturation);
void checkGain(int gain, const char* colour);
// A new read-only uint8 array holding a copy of the table.
py::array tableArray(const unsigned char* table, py::ssize_t rows, py::ssize_t cols);

} // namespace kestpy
