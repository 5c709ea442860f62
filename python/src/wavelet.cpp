// Bindings of the wavelet area: the background correction.
#include <opencv2/imgproc.hpp>
#include <pybind11/pybind11.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "operations.hpp"
#include "wavelet/wavelet.hpp"

namespace kestpy {

namespace {

[[noreturn]] void raiseFor(BackgroundOutcome outcome, const cv::Mat& image)
{
    switch (outcome) {
    case BackgroundOutcome::NoBalance:
        throw CorrectionFailure("no bright region to white-balance the image on, which the background "
                                "correction starts with (it may be black, clipped white or very dark)");
    case BackgroundOutcome::TooSmall:
        throw CorrectionFailure("the background correction needs a frame whose larger side is more than 256 "
                                "pixels; this one is " +
                                std::to_string(image.cols) + " x " + std::to_string(image.rows));
    case BackgroundOutcome::NoMemory: throw std::bad_alloc();
    case BackgroundOutcome::Corrected: break;
    }
    throw std::logic_error("raiseFor: no failure to raise");
}

} // namespace

py::array correctBackground(const py::handle& img, bool inplace, bool rgb,
                            const BackgroundCorrection& correct)
{
    Pixels image = pixels(img, {"img", {CV_8U}, {3}, inplace ? Access::InPlace : Access::Read});
    // Known before anything is written.
    if (kest::backgroundLevels(image.mat.cols, image.mat.rows) == 0)
        raiseFor(BackgroundOutcome::TooSmall, image.mat);
    BackgroundOutcome outcome = BackgroundOutcome::Corrected;
    if (inplace) {
        withoutGil([&] {
            // A failure after the white balance leaves the image balanced:
            // the caller's pixels come back from this copy instead.
            const cv::Mat original = image.mat.clone();
            try {
                if (rgb)
                    cv::cvtColor(image.mat, image.mat, cv::COLOR_RGB2BGR);
                outcome = correct(image.mat);
                if (outcome == BackgroundOutcome::Corrected && rgb)
                    cv::cvtColor(image.mat, image.mat, cv::COLOR_BGR2RGB);
            } catch (...) {
                original.copyTo(image.mat);
                throw;
            }
            if (outcome != BackgroundOutcome::Corrected)
                original.copyTo(image.mat);
        });
        if (outcome != BackgroundOutcome::Corrected)
            raiseFor(outcome, image.mat);
        return image.array;
    }
    Pixels out = newPixelsLike(image, CV_8U);
    withoutGil([&] {
        if (rgb)
            cv::cvtColor(image.mat, out.mat, cv::COLOR_RGB2BGR);
        else
            image.mat.copyTo(out.mat);
        outcome = correct(out.mat);
        if (outcome == BackgroundOutcome::Corrected && rgb)
            cv::cvtColor(out.mat, out.mat, cv::COLOR_BGR2RGB);
    });
    if (outcome != BackgroundOutcome::Corrected)
        raiseFor(outcome, image.mat);
    return out.array;
}

void bindWavelet(py::module_& module)
{
    module.def(
        "correct_background",
        [](const py::handle& img, bool inplace, bool rgb) {
            return correctBackground(img, inplace, rgb, [](cv::Mat& bgr) {
                // A fresh object's state: the correction reads the Otsu class
                // means of its own threshold, or these when it finds none.
                CKestImage object;
                const int done = object.DWTBkgndCorrect(bgr.data, bgr.cols, bgr.rows, 3);
                return done ? BackgroundOutcome::Corrected : BackgroundOutcome::NoBalance;
            });
        },
        py::arg("img"), py::arg("inplace") = false, py::arg("rgb") = false);
}

} // namespace kestpy
