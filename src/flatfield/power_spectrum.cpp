// The power-spectrum display: a spectrum's centred, log-scaled magnitude,
// shown in the windows "src" and "dst" in turn.
#include <atomic>

#include <opencv2/highgui.hpp>

#include "flatfield/flatfield.hpp"
#include "frame/frame.hpp"

namespace kest {

namespace {

// Displays made by this process, shared by every object.
std::atomic<int> displayCount{0};

// The offset of the scaling divides by 11 - minimum, not by the range.
constexpr double kOffsetLimit = 11.0;

} // namespace

cv::Mat powerSpectrumImage(const cv::Mat& spectrum)
{
    CV_Assert(spectrum.type() == CV_64FC2);
    cv::Mat planes[2];
    cv::split(spectrum, planes);
    cv::Mat& real = planes[0];
    cv::Mat& imaginary = planes[1];
    shiftQuadrants(real);
    shiftQuadrants(imaginary);
    cv::pow(real, 2, real);
    cv::pow(imaginary, 2, imaginary);
    cv::add(real, imaginary, real);
    cv::pow(real, 0.5, real);
    cv::add(real, cv::Scalar::all(1), real);
    cv::log(real, real);
    double minimum = 0;
    double maximum = 0;
    cv::minMaxLoc(real, &minimum, &maximum);
    // Either would make the scale or the offset infinite: nothing to show.
    if (maximum == minimum || minimum == kOffsetLimit)
        return cv::Mat::zeros(real.size(), CV_64FC1);
    real.convertTo(real, -1, 1.0 / (maximum - minimum), -minimum / (kOffsetLimit - minimum));
    return real;
}

const char* spectrumWindowName(int displayIndex)
{
    return displayIndex % 2 == 0 ? "src" : "dst";
}

const char* showPowerSpectrum(const cv::Mat& spectrum)
{
    const cv::Mat image = powerSpectrumImage(spectrum);
    const char* name = spectrumWindowName(displayCount.fetch_add(1));
    // Flags 0: a resizable window that is not fitted to the image.
    cv::namedWindow(name, 0);
    cv::imshow(name, image);
    return name;
}

} // namespace kest

void CKestImage::PowerSpectrum(int nRows, int nCols, CvMat* pSpectrum)
{
    const cv::Mat spectrum = kest::asMat(pSpectrum);
    if (spectrum.empty() || spectrum.rows != nRows || spectrum.cols != nCols || spectrum.type() != CV_64FC2)
        return;
    kest::showPowerSpectrum(spectrum);
}
