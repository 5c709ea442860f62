// Colour means and white-balance gains from the qualifying pixels of a mask.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "balance/balance.hpp"
#include "tone/tone.hpp"

namespace kest {

namespace {

unsigned char gainToward(std::uint64_t largest, std::uint64_t mean)
{
    // The means are whole numbers, so the integer quotient is the truncated
    // double one. Saturate: a channel at a quarter of the largest would give
    // 256 and wrap to 0.
    const std::uint64_t gain = 64 * largest / mean;
    return static_cast<unsigned char>(std::min<std::uint64_t>(gain, 255));
}

unsigned char gainToward(double largest, double mean)
{
    return static_cast<unsigned char>(std::min(255.0, std::floor(64 * largest / mean)));
}

// The sums of the qualifying samples: whole numbers for 8 and 16 bits (64
// bits: 32 would overflow past 16 M bright pixels), double for float.
template <typename Sample>
using SumOf = std::conditional_t<std::is_integral_v<Sample>, std::uint64_t, double>;

// Sample <= clip, false for a sample that is not a number.
template <typename Sample, typename Clip> bool within(Sample sample, Clip clip)
{
    return sample <= clip;
}

template <typename Sample, typename Clip>
std::optional<Balance> measure(const cv::Mat& colour, const cv::Mat& mask, Clip clip)
{
    using Sum = SumOf<Sample>;
    Sum sumBlue = 0, sumGreen = 0, sumRed = 0;
    std::uint64_t count = 0;
    for (int y = 0; y < colour.rows; ++y) {
        const Sample* pixels = colour.ptr<Sample>(y);
        const unsigned char* selected = mask.ptr<unsigned char>(y);
        for (int x = 0; x < colour.cols;) {
            // The mask of a white balance is mostly 0: skip it eight pixels at a time.
            if (x + 8 <= colour.cols) {
                std::uint64_t eight;
                std::memcpy(&eight, selected + x, sizeof eight);
                if (eight == 0) {
                    x += 8;
                    continue;
                }
            }
            for (const int end = std::min(colour.cols, x + 8); x < end; ++x) {
                const Sample* pixel = pixels + 3 * x;
                const Sample blue = pixel[0], green = pixel[1], red = pixel[2];
                if (!selected[x] || !within(blue, clip) || (!within(green, clip) && !within(red, clip)))
                    continue;
                // Float: a green or red that is not a number spoils the means.
                if constexpr (!std::is_integral_v<Sample>)
                    if (std::isnan(green) || std::isnan(red))
                        continue;
                sumBlue += blue;
                sumGreen += green;
                sumRed += red;
                ++count;
            }
        }
    }
    if (count == 0)
        return std::nullopt;

    Balance balance;
    if constexpr (std::is_integral_v<Sample>) {
        const std::uint64_t meanBlue = std::max<std::uint64_t>(sumBlue / count, 1);
        const std::uint64_t meanGreen = std::max<std::uint64_t>(sumGreen / count, 1);
        const std::uint64_t meanRed = std::max<std::uint64_t>(sumRed / count, 1);
        const std::uint64_t largest = std::max({meanBlue, meanGreen, meanRed});
        balance.gains.red = gainToward(largest, meanRed);
        balance.gains.green = gainToward(largest, meanGreen);
        balance.gains.blue = gainToward(largest, meanBlue);
        balance.means.blue = static_cast<double>(meanBlue);
        balance.means.green = static_cast<double>(meanGreen);
        balance.means.red = static_cast<double>(meanRed);
    } else {
        constexpr double kLeast = 1.0 / 65535.0;
        const double n = static_cast<double>(count);
        const double meanBlue = std::max(sumBlue / n, kLeast);
        const double meanGreen = std::max(sumGreen / n, kLeast);
        const double meanRed = std::max(sumRed / n, kLeast);
        const double largest = std::max({meanBlue, meanGreen, meanRed});
        balance.gains.red = gainToward(largest, meanRed);
        balance.gains.green = gainToward(largest, meanGreen);
        balance.gains.blue = gainToward(largest, meanBlue);
        balance.means = {meanBlue, meanGreen, meanRed};
    }
    return balance;
}

} // namespace

bool isColourWithMask(const cv::Mat& colour, const cv::Mat& mask)
{
    return colour.type() == CV_8UC3 && mask.type() == CV_8UC1 && colour.size() == mask.size();
}

bool isBalanceColour(const cv::Mat& colour)
{
    return colour.type() == CV_8UC3 || colour.type() == CV_16UC3 || colour.type() == CV_32FC3;
}

bool isBalanceColourWithMask(const cv::Mat& colour, const cv::Mat& mask)
{
    return isBalanceColour(colour) && mask.type() == CV_8UC1 && colour.size() == mask.size();
}

std::optional<Balance> colourTemperature(const cv::Mat& colour, const cv::Mat& mask, int clip,
                                         double fullScale)
{
    if (colour.empty() && mask.empty())
        return std::nullopt;
    CV_Assert(isBalanceColourWithMask(colour, mask) && clip >= 0 && clip <= 255 && fullScale >= 0);
    const double full = fullScale > 0 ? fullScale : depthFullScale(colour.depth());
    switch (colour.depth()) {
    case CV_8U: CV_Assert(full == 255); return measure<unsigned char>(colour, mask, clip);
    // A whole level of 16 bits: the samples are whole, so <= its floor is
    // <= the level itself.
    case CV_16U: return measure<unsigned short>(colour, mask, static_cast<int>(clip * full / 255.0));
    default: return measure<float>(colour, mask, static_cast<float>(clip * full / 255.0));
    }
}

// Every pixel under the mask measured, at any depth: the fallbacks' clip.
std::optional<Balance> colourMeansUnclipped(const cv::Mat& colour, const cv::Mat& mask)
{
    CV_Assert(isBalanceColourWithMask(colour, mask));
    constexpr float kNoClip = std::numeric_limits<float>::infinity();
    switch (colour.depth()) {
    case CV_8U: return measure<unsigned char>(colour, mask, 255);
    case CV_16U: return measure<unsigned short>(colour, mask, 65535);
    default: return measure<float>(colour, mask, kNoClip);
    }
}

} // namespace kest
