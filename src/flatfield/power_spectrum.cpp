// The power-spectrum display image: a spectrum's centred, log-scaled
// magnitude, which src/display/ shows in its windows.
#include <opencv2/core.hpp>

#include "flatfield/flatfield.hpp"

namespace kest {

namespace {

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

} // namespace kest
