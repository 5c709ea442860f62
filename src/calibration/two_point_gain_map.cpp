// The two-point gain map of a flat frame, at the frame's own depth.
#include <algorithm>

#include "calibration/calibration.hpp"
#include "flatfield/flatfield.hpp"

namespace kest {

namespace {

// A sample as the divisor of its gain: at least one level.
double divisor(unsigned char sample)
{
    return std::max<int>(sample, 1);
}
double divisor(unsigned short sample)
{
    return std::max<int>(sample, 1);
}
double divisor(float sample)
{
    constexpr double kLeast = 1.0 / 65535.0;
    // Written so that a sample that is not a number takes the least too.
    return sample >= kLeast ? sample : kLeast;
}

template <typename Sample> void gainsInto(const cv::Mat& flat, const cv::Scalar& means, cv::Mat& gains)
{
    const int frameChannels = flat.channels();
    const int channels = gains.channels();
    for (int y = 0; y < flat.rows; ++y) {
        const Sample* in = flat.ptr<Sample>(y);
        float* out = gains.ptr<float>(y);
        for (int x = 0; x < flat.cols; ++x, in += frameChannels, out += channels)
            for (int c = 0; c < channels; ++c)
                out[c] = static_cast<float>(means[c] / divisor(in[c]));
    }
}

} // namespace

cv::Mat twoPointGainMap(const cv::Mat& flat)
{
    CV_Assert(isCalibrationFrame(flat));
    cv::Mat gains;
    // 8-bit colour is the library's own two-point flat fielding.
    if (flat.type() == CV_8UC3) {
        twoPointGains(flat, gains);
        return gains;
    }
    gains.create(flat.size(), CV_32FC(gainChannels(flat.channels())));
    // The means count zeros as zeros; only the divisor is raised to 1.
    const cv::Scalar means = cv::mean(flat);
    if (flat.depth() == CV_8U)
        gainsInto<unsigned char>(flat, means, gains);
    else if (flat.depth() == CV_16U)
        gainsInto<unsigned short>(flat, means, gains);
    else
        gainsInto<float>(flat, means, gains);
    return gains;
}

} // namespace kest
