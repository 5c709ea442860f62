// Bindings of the calibration area: correcting a frame with a gain map at
// its own depth, and the two-point map of 16-bit and grey flat frames.
#include <algorithm>
#include <string>

#include <pybind11/pybind11.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "calibration/calibration.hpp"
#include "operations.hpp"

namespace kestpy {

namespace {

// What the two-point map is measured on: flat frames as calibrate reads them.
ArrayRule flatRule(const char* name)
{
    return {name, {CV_8U, CV_16U, CV_32F}, {1, 3, 4}};
}

// A frame that passed the package's rule, refused by what apply_gain does
// not take (as the tool's apply-gain refuses such a file).
void refuseUncorrectable(const Pixels& frame, const char* name)
{
    if (kest::isCalibrationFrame(frame.mat))
        return;
    throw py::value_error(std::string(name) + ": " +
                          (frame.mat.channels() == 2
                               ? std::string("grey with alpha is not taken by apply_gain: grey, colour or "
                                             "colour with alpha")
                               : dtypeName(frame.mat.depth()) +
                                     " frames are not taken by apply_gain: uint8, uint16 or float32"));
}

// (frame - dark) x gain, rounded and saturated to the frame's depth.
// gainsChecked: the caller has seen this map's gains pass the check and
// knows they cannot have changed since (the package's cache of read-only
// maps), so the scan of every gain is not made again.
py::array applyGain(const py::handle& img, const py::handle& gain, const py::handle& dark, bool inplace,
                    bool gainsChecked)
{
    Pixels frame = pixels(img, frameRule("img", inplace ? Access::InPlace : Access::Read));
    refuseUncorrectable(frame, "img");
    // numpy's default float64 maps are taken as the float32 gains they round to.
    Pixels map = pixels(gain, {"gain", {CV_32F, CV_64F}, {1, 3}});
    if (map.mat.depth() == CV_64F) {
        Pixels single = newPixelsLike(map, CV_32F);
        withoutGil([&] { map.mat.convertTo(single.mat, CV_32F); });
        map = single;
    }
    std::optional<Pixels> darkFrame;
    if (!dark.is_none()) {
        darkFrame = pixels(dark, frameRule("dark"));
        if (!kest::isDarkFor(frame.mat, darkFrame->mat))
            throw py::value_error(
                "dark (" + py::str(darkFrame->array.dtype()).cast<std::string>() + ", shape " +
                shapeText(darkFrame->array) + ") must have the size and dtype of img (" +
                py::str(frame.array.dtype()).cast<std::string>() + ", shape " + shapeText(frame.array) + ")");
    }
    cv::Mat gains = map.mat;
    // A grey frame takes a grey map, or the green channel of a colour one.
    if (frame.mat.channels() == 1 && map.mat.channels() == 3 && map.mat.size() == frame.mat.size()) {
        if (PyErr_WarnEx(PyExc_UserWarning,
                         "a grey frame corrected with the green channel of a colour gain map", 2) < 0)
            throw py::error_already_set();
        withoutGil([&] { cv::extractChannel(cv::Mat(gains), gains, 1); });
    }
    if (!kest::isGainMapFor(frame.mat, gains))
        throw py::value_error("gain of shape " + shapeText(map.array) + " does not fit img of shape " +
                              shapeText(frame.array) + ": it needs the frame's size and " +
                              std::to_string(kest::gainChannels(frame.mat.channels())) + " channel(s)");
    const char* unusable = "gain holds gains that are not a number, infinite, zero or negative";
    Pixels out = inplace ? frame : newPixelsLike(frame, frame.mat.depth());
    const cv::Mat darkMat = darkFrame ? darkFrame->mat : cv::Mat();
    bool usable = true;
    withoutGil([&] {
        if (gainsChecked) {
            if (!inplace)
                frame.mat.copyTo(out.mat);
            kest::applyGainMap(out.mat, gains, darkMat);
            return;
        }
        // Each band of rows has its gains checked just before it is
        // corrected, while they are in the cache, instead of a second pass
        // over the whole map. The caller's own frame is first copied aside
        // band by band (a quarter of the map's bytes at 8 bits), so that a bad
        // gain found half-way leaves it as it was, not half corrected.
        constexpr int kBandRows = 16;
        cv::Mat original;
        if (inplace)
            original.create(frame.mat.size(), frame.mat.type());
        int y = 0;
        for (; y < frame.mat.rows; y += kBandRows) {
            const cv::Range rows(y, std::min(y + kBandRows, frame.mat.rows));
            const cv::Mat bandGains = gains.rowRange(rows);
            usable = kest::hasUsableGains(bandGains);
            if (!usable)
                break;
            cv::Mat band = out.mat.rowRange(rows);
            frame.mat.rowRange(rows).copyTo(inplace ? original.rowRange(rows) : band);
            kest::applyGainMap(band, bandGains, darkMat.empty() ? darkMat : darkMat.rowRange(rows));
        }
        if (!usable && inplace && y > 0)
            original.rowRange(0, y).copyTo(frame.mat.rowRange(0, y));
    });
    if (!usable)
        throw py::value_error(unusable);
    return out.array;
}

} // namespace

py::array twoPointGain(const py::handle& flat, const py::handle& out, const TwoPointMap& colourMap)
{
    // Each channel's gains come from its own samples: the colour order does
    // not change the map.
    const Pixels frame = pixels(flat, flatRule("flat"));
    Pixels gains = outputPixels(out, frame.mat.rows, frame.mat.cols, CV_32F,
                                kest::gainChannels(frame.mat.channels()), frame.flat, frame);
    withoutGil([&] {
        if (frame.mat.type() == CV_8UC3)
            colourMap(frame.mat, gains.mat);
        else
            kest::twoPointGainMap(frame.mat).copyTo(gains.mat);
    });
    return gains.array;
}

void bindCalibration(py::module_& module)
{
    module.def("apply_gain", &applyGain, py::arg("img"), py::arg("gain"), py::arg("dark") = py::none(),
               py::kw_only(), py::arg("inplace") = false, py::arg("gains_checked") = false);
}

} // namespace kestpy
