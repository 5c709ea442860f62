// The master frame of several exposures: their sample-wise mean.
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "calibration/calibration.hpp"

namespace kest {

namespace {

// Averages a stack one row at a time: the row is summed over the frames, then divided by their
// count into the result. Extra memory is thus one row of sums, however many frames there are.
template <typename Sample> void averageInto(const std::vector<cv::Mat>& frames, cv::Mat& mean)
{
    const size_t samplesPerRow = static_cast<size_t>(mean.cols) * mean.channels();
    const double count = static_cast<double>(frames.size());
    // 64 bits: no count of 16-bit frames overflows the sum; float samples
    // add up in double.
    using Sum = std::conditional_t<std::is_integral_v<Sample>, std::uint64_t, double>;
    std::vector<Sum> sums(samplesPerRow);
    for (int y = 0; y < mean.rows; ++y) {
        // The sums are reused for each row, so without this reset the rows above would leak into
        // the mean.
        std::fill(sums.begin(), sums.end(), 0);
        for (const cv::Mat& frame : frames) {
            const Sample* in = frame.ptr<Sample>(y);
            for (size_t i = 0; i < samplesPerRow; ++i)
                sums[i] += in[i];
        }
        Sample* out = mean.ptr<Sample>(y);
        // Integer samples round half to even: 1 and 2 give 1.5, stored as 2, and 2 and 3 give 2.5,
        // also stored as 2.
        for (size_t i = 0; i < samplesPerRow; ++i)
            out[i] = cv::saturate_cast<Sample>(static_cast<double>(sums[i]) / count);
    }
}

} // namespace

cv::Mat averageFrames(const std::vector<cv::Mat>& frames)
{
    // Guarantees a first frame to take size and type from, and a count above 0.
    CV_Assert(isFrameStack(frames));
    cv::Mat mean(frames.front().size(), frames.front().type());
    if (mean.depth() == CV_8U)
        averageInto<unsigned char>(frames, mean);
    else if (mean.depth() == CV_16U)
        averageInto<unsigned short>(frames, mean);
    else
        averageInto<float>(frames, mean);
    return mean;
}

} // namespace kest
