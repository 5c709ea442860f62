// Correcting a frame with a gain map, at the frame's own depth.
#include <algorithm>
#include <limits>
#include <vector>

#include "calibration/calibration.hpp"

namespace kest {

namespace {

// The largest sample of a depth, as a float: products above it are clamped
// to it before they are rounded, since a float at or above 2^31 rounds to an
// int that no longer saturates (it wraps to the most negative, then to 0).
template <typename Sample>
constexpr float kFullScale = static_cast<float>(std::numeric_limits<Sample>::max());

// The float products of a row of samples, in a form the compiler turns into
// vector code: (sample - dark, at least 0) x gain, at most the full scale.
template <typename Sample>
void rowProducts(const Sample* samples, const Sample* darks, const float* gains, float* products,
                 size_t count)
{
    if (darks == nullptr) {
        for (size_t i = 0; i < count; ++i)
            products[i] = std::min(static_cast<float>(samples[i]) * gains[i], kFullScale<Sample>);
        return;
    }
    for (size_t i = 0; i < count; ++i)
        products[i] = std::min(
            static_cast<float>(std::max(static_cast<int>(samples[i]) - static_cast<int>(darks[i]), 0)) *
                gains[i],
            kFullScale<Sample>);
}

// Grey and colour frames: the samples and the gains line up one to one, and
// OpenCV's conversion rounds the products half to even and saturates them
// (what cv::saturate_cast does to each), a row at a time.
template <typename Sample> void correctAligned(cv::Mat& frame, const cv::Mat& gain, const cv::Mat& dark)
{
    const int count = frame.cols * frame.channels();
    std::vector<float> products(count);
    const cv::Mat productRow(1, count, CV_32F, products.data());
    for (int y = 0; y < frame.rows; ++y) {
        Sample* samples = frame.ptr<Sample>(y);
        rowProducts(samples, dark.empty() ? nullptr : dark.ptr<Sample>(y), gain.ptr<float>(y),
                    products.data(), count);
        cv::Mat samplesRow(1, count, frame.depth(), samples);
        productRow.convertTo(samplesRow, frame.depth());
    }
}

// Frames with alpha: three gains per four samples, alpha kept.
template <typename Sample> void correctWithAlpha(cv::Mat& frame, const cv::Mat& gain, const cv::Mat& dark)
{
    for (int y = 0; y < frame.rows; ++y) {
        Sample* samples = frame.ptr<Sample>(y);
        const float* gains = gain.ptr<float>(y);
        const Sample* darks = dark.empty() ? nullptr : dark.ptr<Sample>(y);
        for (int x = 0; x < frame.cols; ++x, samples += 4, gains += 3) {
            for (int c = 0; c < 3; ++c) {
                int level = samples[c];
                if (darks != nullptr)
                    level = std::max(level - static_cast<int>(darks[c]), 0);
                samples[c] = cv::saturate_cast<Sample>(
                    std::min(static_cast<float>(level) * gains[c], kFullScale<Sample>));
            }
            if (darks != nullptr)
                darks += 4;
        }
    }
}

// Float frames: the float product itself, nothing rounded or clipped but the
// dark's difference at 0.
void correctFloat(cv::Mat& frame, const cv::Mat& gain, const cv::Mat& dark)
{
    const int channels = frame.channels();
    const int colours = gainChannels(channels);
    for (int y = 0; y < frame.rows; ++y) {
        float* samples = frame.ptr<float>(y);
        const float* gains = gain.ptr<float>(y);
        const float* darks = dark.empty() ? nullptr : dark.ptr<float>(y);
        for (int x = 0; x < frame.cols; ++x, samples += channels, gains += colours) {
            for (int c = 0; c < colours; ++c) {
                float level = samples[c];
                if (darks != nullptr)
                    level = std::max(level - darks[c], 0.0f);
                samples[c] = level * gains[c];
            }
            if (darks != nullptr)
                darks += channels;
        }
    }
}

template <typename Sample> void correct(cv::Mat& frame, const cv::Mat& gain, const cv::Mat& dark)
{
    if (frame.channels() == 4)
        correctWithAlpha<Sample>(frame, gain, dark);
    else
        correctAligned<Sample>(frame, gain, dark);
}

} // namespace

void applyGainMap(cv::Mat& frame, const cv::Mat& gain, const cv::Mat& dark)
{
    CV_Assert(isCalibrationFrame(frame) && isGainMapFor(frame, gain) &&
              (dark.empty() || isDarkFor(frame, dark)));
    if (frame.depth() == CV_8U)
        correct<unsigned char>(frame, gain, dark);
    else if (frame.depth() == CV_16U)
        correct<unsigned short>(frame, gain, dark);
    else
        correctFloat(frame, gain, dark);
}

} // namespace kest
