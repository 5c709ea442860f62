// The argument rules of the calibration functions, one predicate each.
#include <cstdint>
#include <cstring>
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
    if (gain.empty() || gain.depth() != CV_32F)
        return false;
    // Above 0 and at most the largest float, judged on the bits: the
    // positive finite floats are exactly the patterns 1 .. 0x7f7fffff (zero
    // is 0, the negative ones and -0 have the top bit, infinity and NaN lie
    // above), so b is usable when both b - 1 and 0x7f7ffffe - (b - 1) keep the
    // top bit clear. A row is judged with integer arithmetic and no branch,
    // which the compiler runs several samples at a time.
    constexpr std::uint32_t kLargestBelow = 0x7f7ffffeu;
    const size_t samplesPerRow = static_cast<size_t>(gain.cols) * gain.channels();
    for (int y = 0; y < gain.rows; ++y) {
        const float* row = gain.ptr<float>(y);
        std::uint32_t signs = 0;
        for (size_t i = 0; i < samplesPerRow; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, row + i, sizeof bits);
            const std::uint32_t below = bits - 1u;
            signs |= below | (kLargestBelow - below);
        }
        if (signs & 0x80000000u)
            return false;
    }
    return true;
}

} // namespace kest
