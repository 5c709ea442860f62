// Colour means and white-balance gains from the qualifying pixels of a mask.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "balance/balance.hpp"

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

} // namespace

bool isColourWithMask(const cv::Mat& colour, const cv::Mat& mask)
{
    return colour.type() == CV_8UC3 && mask.type() == CV_8UC1 && colour.size() == mask.size();
}

std::optional<Balance> colourTemperature(const cv::Mat& colour, const cv::Mat& mask, int clip)
{
    if (colour.empty() && mask.empty())
        return std::nullopt;
    CV_Assert(isColourWithMask(colour, mask) && clip >= 0 && clip <= 255);
    // 64-bit sums: 32 bits would overflow past 16 M bright pixels.
    std::uint64_t sumBlue = 0, sumGreen = 0, sumRed = 0, count = 0;
    for (int y = 0; y < colour.rows; ++y) {
        const unsigned char* pixels = colour.ptr<unsigned char>(y);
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
                const unsigned char* pixel = pixels + 3 * x;
                const int blue = pixel[0], green = pixel[1], red = pixel[2];
                if (!selected[x] || blue > clip || (green > clip && red > clip))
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

    const std::uint64_t meanBlue = std::max<std::uint64_t>(sumBlue / count, 1);
    const std::uint64_t meanGreen = std::max<std::uint64_t>(sumGreen / count, 1);
    const std::uint64_t meanRed = std::max<std::uint64_t>(sumRed / count, 1);
    const std::uint64_t largest = std::max({meanBlue, meanGreen, meanRed});

    Balance balance;
    balance.gains.red = gainToward(largest, meanRed);
    balance.gains.green = gainToward(largest, meanGreen);
    balance.gains.blue = gainToward(largest, meanBlue);
    balance.means.blue = static_cast<double>(meanBlue);
    balance.means.green = static_cast<double>(meanGreen);
    balance.means.red = static_cast<double>(meanRed);
    return balance;
}

} // namespace kest
