// Bindings of the wavelet area: the background correction.
#include <new>
#include <string>

#include <opencv2/imgproc.hpp>
#include <pybind11/pybind11.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "operations.hpp"
#include "wavelet/wavelet.hpp"

namespace kestpy {

namespace {

// Width first, as in 640 x 480, the reverse of the array's shape (480, 640, 3).
std::string sizeText(const cv::Mat& image)
{
    return std::to_string(image.cols) + " x " + std::to_string(image.rows);
}

// For outcomes of a correction that was not done; the image only supplies its size for the
// message.
[[noreturn]] void raiseFor(kest::BackgroundOutcome outcome, const cv::Mat& image)
{
    switch (outcome) {
    case kest::BackgroundOutcome::NoBalance:
        throw CorrectionFailure("no bright region to white-balance the image on, which the background "
                                "correction starts with (it may be black, clipped white, or so dark that its "
                                "brightest regions stay below the floor= level)");
    case kest::BackgroundOutcome::TooSmall:
        throw CorrectionFailure("the background correction needs a frame whose larger side is more than 256 "
                                "pixels; this one is " +
                                sizeText(image));
    // pybind11 hands this to Python as MemoryError.
    case kest::BackgroundOutcome::NoMemory: throw std::bad_alloc();
    // The done outcomes are listed, with no default label, so that a compiler can warn when a new
    // outcome is left out. They reach the logic_error below, which keeps the promise not to
    // return.
    case kest::BackgroundOutcome::Corrected:
    case kest::BackgroundOutcome::NotFlattened: break;
    }
    throw std::logic_error("raiseFor: the correction was done");
}

// Done, but with the brightness left as it was: said, not hidden.
void warnIfNotFlattened(kest::BackgroundOutcome outcome, const cv::Mat& image)
{
    if (outcome != kest::BackgroundOutcome::NotFlattened)
        return;
    const std::string message = "the background of a " + sizeText(image) +
                                " frame was not flattened (its padded sizes are not multiples of 2^" +
                                std::to_string(kest::backgroundLevels(image.cols, image.rows)) +
                                "): only the weak colour was removed and the image blurred";
    // A warnings filter may turn the warning into an exception, which shows as a negative return
    // and must be passed on. Level 2 places the warning one Python frame above the one that called
    // the binding.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 2) < 0)
        throw py::error_already_set();
}

} // namespace

// The correction passed in sees BGR whatever the caller's order, and works directly on the array
// to be returned. When it fails, by its outcome or by throwing, an in-place frame gets its first
// pixels back.
py::array correctBackground(const py::handle& img, bool inplace, bool rgb,
                            const BackgroundCorrection& correct)
{
    Pixels image = pixels(img, {"img", {CV_8U}, {3}, inplace ? Access::InPlace : Access::Read});
    // Known before anything is written.
    if (kest::backgroundLevels(image.mat.cols, image.mat.rows) == 0)
        raiseFor(kest::BackgroundOutcome::TooSmall, image.mat);
    kest::BackgroundOutcome outcome = kest::BackgroundOutcome::NoBalance;
    Pixels out = inplace ? image : newPixelsLike(image, CV_8U);
    withoutGil([&] {
        // A failure after the white balance would leave the caller's array
        // balanced: in place, its pixels come back from this copy. It is kept
        // for the thread's next frame: a new frame-sized block on every call
        // would cost a page fault per 4 KiB, a third of the correction's time
        // on a busy machine.
        static thread_local cv::Mat original;
        if (inplace)
            image.mat.copyTo(original);
        try {
            // An RGB frame is swapped into out, in place over itself. A BGR frame is copied,
            // except in place, where out already is the image.
            if (rgb)
                cv::cvtColor(image.mat, out.mat, cv::COLOR_RGB2BGR);
            else if (!inplace)
                image.mat.copyTo(out.mat);
            outcome = correct(out.mat);
            // A failed result is not swapped back: in place the original overwrites it, otherwise
            // it is dropped when raiseFor throws.
            if (kest::isBackgroundDone(outcome) && rgb)
                cv::cvtColor(out.mat, out.mat, cv::COLOR_BGR2RGB);
        } catch (...) {
            // Size and type match, so copyTo writes into the caller's own samples and does not
            // reallocate.
            if (inplace)
                original.copyTo(image.mat);
            throw;
        }
        if (inplace && !kest::isBackgroundDone(outcome))
            original.copyTo(image.mat);
    });
    if (!kest::isBackgroundDone(outcome))
        raiseFor(outcome, image.mat);
    warnIfNotFlattened(outcome, image.mat);
    return out.array;
}

void bindWavelet(py::module_& module)
{
    // Returns the image and (levels, padded width, padded height, fitted).
    module.def(
        "correct_background",
        [](const py::handle& img, bool inplace, bool rgb, bool fit, int levels, int background,
           bool keepColour, bool noBlur, int clip, const std::string& fallback, int floor,
           const std::string& estimate) {
            kest::BackgroundOptions options;
            options.fit = fit;
            options.levels = levels;
            // A negative value, such as the argument's default of -1, leaves options.background as
            // it was constructed.
            if (background >= 0)
                options.background = background;
            options.keepColour = keepColour;
            options.noBlur = noBlur;
            options.balance = balanceOptions(clip, fallback, floor, estimate);
            // 0, the argument's default, passes here. The upper bound depends on the frame's size,
            // so it is checked in the callback below.
            if (levels < 0)
                throw py::value_error("levels must be 1 or more, not " + std::to_string(levels));
            if (background > 255)
                throw py::value_error("background must be 'mean' or 0 to 255, not " +
                                      std::to_string(background));
            // Filled through the reference while correctBackground runs, since that returns only
            // the array.
            kest::BackgroundResult result{};
            py::array out = correctBackground(img, inplace, rgb, [&options, &result](cv::Mat& bgr) {
                // By now an in-place RGB frame has been swapped to BGR, and the catch in
                // correctBackground puts the original back. The GIL is released here;
                // py::value_error is a plain C++ exception that becomes a Python one only at the
                // binding.
                if (!kest::isValidBackgroundOptions(options, bgr.cols, bgr.rows))
                    throw py::value_error("levels must be 1 to " +
                                          std::to_string(kest::maxBackgroundLevels(bgr.cols, bgr.rows)) +
                                          " for a " + sizeText(bgr) + " frame, not " +
                                          std::to_string(options.levels));
                // A new object's state: the correction reads the Otsu class
                // means of its own threshold, or these when it finds none.
                kest::OtsuStats stats{};
                result = kest::backgroundCorrection(bgr, stats, options);
                return result.outcome;
            });
            // The last entry is the name of the method that balanced the frame, or "none" when the
            // result carries no balance.
            return py::make_tuple(
                out,
                py::make_tuple(result.levels, result.padded.width, result.padded.height, result.fitted,
                               result.balance ? kest::balanceMethodName(result.balance->method) : "none"));
        },
        py::arg("img"), py::arg("inplace") = false, py::arg("rgb") = false, py::arg("fit") = false,
        py::arg("levels") = 0, py::arg("background") = -1, py::arg("keep_colour") = false,
        py::arg("no_blur") = false, py::arg("clip") = kest::kClipLevel, py::arg("fallback") = "none",
        py::arg("floor") = 0, py::arg("estimate") = "bright-regions");
    // Lets a caller ask beforehand for the highest levels value that the error above names for a
    // frame size.
    module.def("max_background_levels", &kest::maxBackgroundLevels, py::arg("width"), py::arg("height"));
}

} // namespace kestpy
