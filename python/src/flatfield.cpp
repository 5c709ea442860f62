// Bindings of the flat-field area: the frequency-domain and the two-point
// gain maps, and the power-spectrum display image.
#include <optional>
#include <string>

#include <opencv2/imgproc.hpp>
#include <pybind11/pybind11.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "flatfield/flatfield.hpp"
#include "operations.hpp"

namespace kestpy {

namespace {

// The display's values: what it shows black is 0, what it shows white 1.
void showable(const cv::Mat& display, cv::Mat& out)
{
    // Values are cut, not rescaled: -0.2 becomes 0, 1.7 becomes 1 and 0.4 stays. OpenCV gives out
    // a new buffer if its size or type differs from the result's, and the callers return the numpy
    // array behind out, so the display must have the size and depth out was made with.
    cv::min(cv::max(display, 0.0), 1.0, out);
}

// The display image of a grey image's spectrum, or of a spectrum given as a
// complex array, clipped to [0, 1] as the display shows it.
py::array powerSpectrum(const py::handle& img, bool rgb)
{
    // The dtype alone picks the branch: a complex array is taken as a finished spectrum and goes
    // straight to the display step, and anything else must pass as an image and is transformed
    // first.
    if (py::isinstance<py::array_t<std::complex<double>>>(img) ||
        py::isinstance<py::array_t<std::complex<float>>>(img)) {
        // Brings both complex widths to complex128 in C order, copying only where the array is not
        // so already. Holding the result here also keeps its memory alive while the GIL is
        // released below.
        const py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast> spectrum =
            py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(img);
        // The number of axes is tested first because shape(1) throws for an array with fewer than
        // two. The INT_MAX limits guard the casts below, as cv::Mat counts rows and columns in
        // int.
        if (spectrum.ndim() != 2 || spectrum.size() == 0 || spectrum.shape(0) > INT_MAX ||
            spectrum.shape(1) > INT_MAX)
            throw py::value_error("img, a complex spectrum, must be a non-empty H x W array, not of shape " +
                                  shapeText(spectrum));
        const int rows = static_cast<int>(spectrum.shape(0));
        const int cols = static_cast<int>(spectrum.shape(1));
        Pixels out = newPixels(rows, cols, CV_64F, 1, true);
        const void* data = spectrum.data();
        withoutGil([&] {
            // A header over numpy's memory, not a copy: a complex double is two doubles, real then
            // imaginary, which is the layout of one CV_64FC2 element. No step is passed, so the
            // rows must follow each other without gaps, which c_style ensures. The const_cast only
            // satisfies the constructor.
            const cv::Mat pairs(rows, cols, CV_64FC2, const_cast<void*>(data));
            showable(kest::powerSpectrumImage(pairs), out.mat);
        });
        return out.array;
    }
    const Pixels image = pixels(img, {"img", {CV_8U, CV_16U, CV_32F, CV_64F}, {1, 3}});
    Pixels out = newPixels(image.mat.rows, image.mat.cols, CV_64F, 1, true);
    withoutGil([&] {
        cv::Mat grey;
        // Red and blue weigh differently in the grey value, so rgb must tell the true channel
        // order. For a single-channel image it has no effect.
        if (image.mat.channels() == 3)
            cv::cvtColor(image.mat, grey, rgb ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY);
        else
            grey = image.mat;
        cv::Mat samples;
        // cv::dft takes floating-point samples only. The conversion does not scale, so an 8-bit
        // 200 becomes 200.0.
        grey.convertTo(samples, CV_64F);
        cv::Mat spectrum;
        // Complex output gives the full rows x cols spectrum in two channels, the same form as
        // pairs in the branch above, instead of OpenCV's packed real layout.
        cv::dft(samples, spectrum, cv::DFT_COMPLEX_OUTPUT);
        showable(kest::powerSpectrumImage(spectrum), out.mat);
    });
    return out.array;
}

} // namespace

// The frame around both flat-field bindings: map does the estimate, on BGR pixels whatever order
// the caller uses, and returns false when it finds no gains, which becomes CorrectionFailure here.
py::array flatFieldGain(const py::handle& img, bool rgb, const py::handle& out, const FlatFieldMap& map)
{
    const Pixels image = pixels(img, {"img", {CV_8U}, {3}});
    Pixels gains = outputPixels(out, image.mat.rows, image.mat.cols, CV_32F, 3, false, image);
    bool done = false;
    withoutGil([&] {
        if (rgb) {
            cv::Mat bgr;
            cv::cvtColor(image.mat, bgr, cv::COLOR_RGB2BGR);
            done = map(bgr, gains.mat);
            // The gains follow the channel order of the image they belong to: (1.1, 1.0, 1.3) for
            // BGR becomes (1.3, 1.0, 1.1) for RGB. Size and type do not change, so the values stay
            // in the buffer of the returned array.
            if (done)
                cv::cvtColor(gains.mat, gains.mat, cv::COLOR_BGR2RGB);
        } else {
            done = map(image.mat, gains.mat);
        }
    });
    if (!done)
        throw CorrectionFailure("no bright region to white-balance the image on, which the flat-field "
                                "estimate starts with (it may be black, clipped white, or so dark that its "
                                "brightest regions stay below the floor= level)");
    return gains.array;
}

void bindFlatField(py::module_& module)
{
    // max_gain 0 leaves the gains unlimited.
    module.def(
        "flat_field_gain",
        [](const py::handle& img, bool rgb, const py::handle& out, double maxGain, const std::string& mode,
           bool shadingOnly, bool greyOwnLevel, int clip, const std::string& fallback, int floor,
           const std::string& estimate) {
            kest::FlatFieldOptions options;
            // Written as a negated comparison so that NaN is refused too: NaN >= 0 is false, while
            // a plain maxGain < 0 would let it through.
            if (!(maxGain >= 0))
                throw py::value_error("max_gain must be above 0, or None, not " + std::to_string(maxGain));
            if (maxGain > 0)
                options.maxGain = maxGain;
            const std::optional<kest::FlatFieldMode> parsed = kest::parseFlatFieldMode(mode);
            if (!parsed)
                throw py::value_error("mode must be 'auto', 'grey' or 'colour', not '" + mode + "'");
            options.mode = *parsed;
            options.shadingOnly = shadingOnly;
            options.greyOwnLevel = greyOwnLevel;
            options.balance = balanceOptions(clip, fallback, floor, estimate);
            // Capturing options by reference is enough, since flatFieldGain calls the map before
            // it returns and does not keep it.
            return flatFieldGain(img, rgb, out, [&options](const cv::Mat& bgr, cv::Mat& gainMap) {
                kest::OtsuStats stats{};
                return kest::flatFieldGains(bgr, gainMap, cv::Scalar(), stats, options).has_value();
            });
        },
        py::arg("img"), py::kw_only(), py::arg("rgb") = false, py::arg("out") = py::none(),
        py::arg("max_gain") = 0.0, py::arg("mode") = "auto", py::arg("shading_only") = false,
        py::arg("grey_own_level") = false, py::arg("clip") = kest::kClipLevel, py::arg("fallback") = "none",
        py::arg("floor") = 0, py::arg("estimate") = "bright-regions");
    module.def(
        "two_point_gain",
        [](const py::handle& flat, const py::handle& out) {
            return twoPointGain(flat, out, [](const cv::Mat& frame, cv::Mat& gainMap) {
                kest::twoPointGains(frame, gainMap);
            });
        },
        py::arg("flat"), py::arg("out") = py::none());
    module.def("power_spectrum", &powerSpectrum, py::arg("img"), py::kw_only(), py::arg("rgb") = false);
}

} // namespace kestpy
