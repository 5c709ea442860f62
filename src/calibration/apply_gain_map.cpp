// Correcting a frame with a gain map, at the frame's own depth.
#include <algorithm>

#include "calibration/calibration.hpp"

namespace kest {

namespace {

template <typename Sample> void correct(cv::Mat& frame, const cv::Mat& gain, const cv::Mat& dark)
{
    const int frameChannels = frame.channels();
    const int channels = gain.channels();
    for (int y = 0; y < frame.rows; ++y) {
        Sample* samples = frame.ptr<Sample>(y);
        const float* gains = gain.ptr<float>(y);
        const Sample* darks = dark.empty() ? nullptr : dark.ptr<Sample>(y);
        for (int x = 0; x < frame.cols; ++x, samples += frameChannels, gains += channels) {
            for (int c = 0; c < channels; ++c) {
                int level = samples[c];
                if (darks != nullptr)
                    level = std::max(level - static_cast<int>(darks[c]), 0);
                samples[c] = cv::saturate_cast<Sample>(static_cast<float>(level) * gains[c]);
            }
            if (darks != nullptr)
                darks += frameChannels;
        }
    }
}

} // namespace

void applyGainMap(cv::Mat& frame, const cv::Mat& gain, const cv::Mat& dark)
{
    CV_Assert(isCalibrationFrame(frame) && isGainMapFor(frame, gain) &&
              (dark.empty() || isDarkFor(frame, dark)));
    if (frame.depth() == CV_8U)
        correct<unsigned char>(frame, gain, dark);
    else
        correct<unsigned short>(frame, gain, dark);
}

} // namespace kest
