// The argument rules of the calibration functions, one predicate each.
#include <limits>

#include "calibration/calibration.hpp"

namespace kest {

bool isCalibrationFrame(const cv::Mat& frame)
{
    const int channels = frame.channels();
    return !frame.empty() && frame.dims == 2 &&
           (frame.depth() == CV_8U || frame.depth() == CV_16U || frame.depth() == CV_32F) &&
           (channels == 1 || channels == 3 || channels == 4);
}

bool isFrameStack(const std::vector<cv::Mat>& frames)
{
    if (frames.empty() || !isCalibrationFrame(frames.front()))
        return false;
    for (const cv::Mat& frame : frames)
        if (frame.size() != frames.front().size() || frame.type() != frames.front().type())
            return false;
    return true;
}

bool isDarkFor(const cv::Mat& frame, const cv::Mat& dark)
{
    return dark.size() == frame.size() && dark.type() == frame.type();
}

int gainChannels(int frameChannels)
{
    return frameChannels == 4 ? 3 : frameChannels;
}

bool isGainMapFor(const cv::Mat& frame, const cv::Mat& gain)
{
    return gain.dims == 2 && gain.size() == frame.size() &&
           gain.type() == CV_32FC(gainChannels(frame.channels()));
}

bool hasUsableGains(const cv::Mat& gain)
{
    constexpr float kLargestGain = std::numeric_limits<float>::max();
    if (gain.empty() || gain.depth() != CV_32F)
        return false;
    const size_t samplesPerRow = static_cast<size_t>(gain.cols) * gain.channels();
    for (int y = 0; y < gain.rows; ++y) {
        const float* row = gain.ptr<float>(y);
        // Above 0 and at most the largest float: NaN fails both comparisons,
        // infinity the second. A whole row is judged without branches, as
        // integers, so that the comparisons run several samples at a time.
        int usable = 1;
        for (size_t i = 0; i < samplesPerRow; ++i)
            usable &= static_cast<int>(row[i] > 0.0f) & static_cast<int>(row[i] <= kLargestGain);
        if (!usable)
            return false;
    }
    return true;
}

} // namespace kest
