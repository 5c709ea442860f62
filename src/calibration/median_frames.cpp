// The sample-wise median of several frames: what a stack of different scenes
// under the same optics shares.
#include <algorithm>

#include "calibration/calibration.hpp"

namespace kest {

namespace {

// Puts the smaller of each pair of samples in low, the larger in high.
template <typename Sample> void compareExchange(Sample* __restrict low, Sample* __restrict high, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const Sample a = low[i];
        const Sample b = high[i];
        low[i] = b < a ? b : a;
        high[i] = b < a ? a : b;
    }
}

// Sorts, for every sample position of a row, the values of the frames: the
// rows of `values` are the frames' rows. Batcher's odd-even merge sort: the
// same pairs for every position, so each exchange runs along whole rows. For
// counts that are no power of two the pairs beyond the last row are left out,
// as if the missing rows held the largest value.
template <typename Sample> void sortAcrossRows(cv::Mat& values)
{
    const int count = values.rows;
    const size_t samples = values.cols;
    for (int p = 1; p < count; p <<= 1)
        for (int k = p; k >= 1; k >>= 1)
            for (int j = k % p; j + k < count; j += 2 * k)
                for (int i = 0; i < std::min(k, count - j - k); ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p))
                        compareExchange(values.ptr<Sample>(i + j), values.ptr<Sample>(i + j + k), samples);
}

template <typename Sample> void medianInto(const std::vector<cv::Mat>& frames, cv::Mat& median)
{
    const int count = static_cast<int>(frames.size());
    const int samplesPerRow = median.cols * median.channels();
    const int middle = count / 2;
    // One row of every frame at a time: the memory of a row, not of a frame.
    cv::Mat values(count, samplesPerRow, cv::DataType<Sample>::type);
    for (int y = 0; y < median.rows; ++y) {
        for (int k = 0; k < count; ++k) {
            const Sample* in = frames[k].ptr<Sample>(y);
            std::copy(in, in + samplesPerRow, values.ptr<Sample>(k));
        }
        sortAcrossRows<Sample>(values);
        Sample* out = median.ptr<Sample>(y);
        const Sample* upper = values.ptr<Sample>(middle);
        if (count % 2 == 1) {
            std::copy(upper, upper + samplesPerRow, out);
            continue;
        }
        const Sample* lower = values.ptr<Sample>(middle - 1);
        for (int i = 0; i < samplesPerRow; ++i)
            out[i] = cv::saturate_cast<Sample>((static_cast<double>(lower[i]) + upper[i]) / 2.0);
    }
}

} // namespace

cv::Mat medianFrames(const std::vector<cv::Mat>& frames)
{
    CV_Assert(isFrameStack(frames));
    cv::Mat median(frames.front().size(), frames.front().type());
    if (median.depth() == CV_8U)
        medianInto<unsigned char>(frames, median);
    else if (median.depth() == CV_16U)
        medianInto<unsigned short>(frames, median);
    else
        medianInto<float>(frames, median);
    return median;
}

} // namespace kest
