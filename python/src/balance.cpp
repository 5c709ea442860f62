// Bindings of the balance area: the white-balance estimate and applying its
// gains.
#include <optional>
#include <string>

#include <opencv2/imgproc.hpp>
#include <pybind11/pybind11.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "operations.hpp"

namespace kestpy {

namespace {

// The white balance measures and corrects 8-bit, 16-bit and float frames at
// their own precision.
const ArrayRule kColour{"img", {CV_8U, CV_16U, CV_32F}, {3}};
// Used when the gains are written into the caller's own memory: a converted copy would take the
// result and leave the caller's array unchanged.
const ArrayRule kColourInPlace{"img", {CV_8U, CV_16U, CV_32F}, {3}, Access::InPlace};

// Takes the gain as an int so that checkGain sees the value as Python passed it. The cast alone
// would wrap: 256 would become 0.
unsigned char gainArgument(int gain, const char* colour)
{
    checkGain(gain, colour);
    return static_cast<unsigned char>(gain);
}

py::array applyBalance(const py::handle& img, int red, int green, int blue, bool inplace, bool rgb)
{
    // Braces evaluate left to right, so with several bad gains the red one is reported first.
    kest::Gains gains{gainArgument(red, "red"), gainArgument(green, "green"), gainArgument(blue, "blue")};
    // Each channel is mapped on its own: for an RGB array the red gain goes
    // to channel 0, which is the same as reversing the channels around it.
    if (rgb)
        std::swap(gains.red, gains.blue);
    if (inplace) {
        // Nothing is copied on this path: the array returned is the one the caller passed, with
        // its samples overwritten.
        Pixels image = pixels(img, kColourInPlace);
        withoutGil([&] { kest::applyGains(image.mat, gains); });
        return image.array;
    }
    const Pixels image = pixels(img, kColour);
    // The result keeps the frame's depth. applyGains works in place, so the frame is copied into
    // the new array first and the caller's stays as it was.
    Pixels out = newPixelsLike(image, image.mat.depth());
    withoutGil([&] {
        image.mat.copyTo(out.mat);
        kest::applyGains(out.mat, gains);
    });
    return out.array;
}

} // namespace

// Runs estimate on the frame in BGR order and returns three things: the gains, the means and the
// name of the method used. estimate is called without the GIL, so it must not touch Python
// objects.
py::tuple whiteBalance(const py::handle& img, bool rgb, const BalanceEstimate& estimate)
{
    const Pixels image = pixels(img, kColour);
    // Filled inside the GIL-free block and read after it, because the tuples below are Python
    // objects and need the GIL.
    std::optional<kest::Balance> balance;
    withoutGil([&] {
        if (rgb) {
            cv::Mat bgr;
            // The estimate tells the colours apart, so an RGB frame really has to be reordered
            // here; swapping two gains, as applyBalance does, would not be enough. The reordered
            // pixels go into a matrix of their own, not the caller's array.
            cv::cvtColor(image.mat, bgr, cv::COLOR_RGB2BGR);
            balance = estimate(bgr);
        } else {
            balance = estimate(image.mat);
        }
    });
    if (!balance)
        throw CorrectionFailure("no bright region to measure the white balance on: the image has no large "
                                "bright area whose blue stays at or below the clip level (240 unless "
                                "clip= says otherwise) with green or red at or below it, and whose "
                                "brightest channel reaches the floor level (floor=): it may be black, "
                                "very dark or clipped white; fallback='grey-world' or 'white-patch' "
                                "balances it all the same");
    const kest::Gains& g = balance->gains;
    const kest::ColourMeans& m = balance->means;
    // Both inner tuples are in red, green, blue order whatever the channel order of the array, so
    // they can be passed on to apply_balance by name with the same rgb flag.
    return py::make_tuple(py::make_tuple(g.red, g.green, g.blue), py::make_tuple(m.red, m.green, m.blue),
                          kest::balanceMethodName(balance->method));
}

// Turns the keywords into options, raising ValueError at the first bad one, in the order clip,
// floor, fallback, estimate. Both ends of the ranges are allowed: 0 and 255 pass, -1 and 256 do
// not.
kest::BalanceOptions balanceOptions(int clip, const std::string& fallback, int floor,
                                    const std::string& estimate)
{
    if (clip < 0 || clip > 255)
        throw py::value_error("clip must be 0 to 255, not " + std::to_string(clip));
    if (floor < 0 || floor > 255)
        throw py::value_error("floor must be 0 to 255, not " + std::to_string(floor));
    const std::optional<kest::BalanceFallback> method = kest::parseBalanceFallback(fallback);
    if (!method)
        throw py::value_error("fallback must be 'none', 'grey-world' or 'white-patch', not '" + fallback +
                              "'");
    const std::optional<kest::BalanceEstimate> measured = kest::parseBalanceEstimate(estimate);
    if (!measured)
        throw py::value_error("estimate must be 'bright-regions', 'shades-of-grey' or 'white-point', not '" +
                              estimate + "'");
    // The values are matched to the members by position. clip and floor are both ints, so
    // exchanging them would still compile.
    return {clip, *method, floor, *measured};
}

void bindBalance(py::module_& module)
{
    module.def(
        "white_balance",
        [](const py::handle& img, bool rgb, int clip, const std::string& fallback, int floor,
           const std::string& estimate) {
            // Checked before the image is looked at, so a bad keyword is reported even when img is
            // unusable too.
            const kest::BalanceOptions options = balanceOptions(clip, fallback, floor, estimate);
            // The options are captured by value, which leaves the callable free of Python objects,
            // as whiteBalance requires. The stats are filled for the library call and then
            // dropped.
            return whiteBalance(img, rgb, [options](const cv::Mat& bgr) {
                kest::OtsuStats stats{};
                return kest::whiteBalance(bgr, stats, options);
            });
        },
        py::arg("img"), py::kw_only(), py::arg("rgb") = false, py::arg("clip") = kest::kClipLevel,
        py::arg("fallback") = "none", py::arg("floor") = 0, py::arg("estimate") = "bright-regions");
    module.def("apply_balance", &applyBalance, py::arg("img"), py::arg("red"), py::arg("green"),
               py::arg("blue"), py::arg("inplace") = false, py::arg("rgb") = false);
}

} // namespace kestpy
