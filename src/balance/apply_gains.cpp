// Applying white-balance gains to a colour image in place.
#include <algorithm>

#include "balance/balance.hpp"
#include "tone/tone.hpp"

namespace kest {

cv::Mat gainLookup(const Gains& gains)
{
    ToneTable blue, green, red;
    buildGainTable(gains.blue, blue);
    buildGainTable(gains.green, green);
    buildGainTable(gains.red, red);
    cv::Mat table(1, 256, CV_8UC3);
    auto* entry = table.ptr<cv::Vec3b>();
    for (int level = 0; level < 256; ++level)
        entry[level] = {blue[level], green[level], red[level]};
    return table;
}

void applyGains(cv::Mat& colour, const Gains& gains)
{
    CV_Assert(isBalanceColour(colour));
    if (colour.depth() == CV_8U) {
        cv::LUT(colour, gainLookup(gains), colour);
        return;
    }
    const int factors[3] = {gains.blue, gains.green, gains.red};
    if (colour.depth() == CV_16U) {
        // The 8-bit tables' rule on every level: floor(v x gain / 64), at most 65535.
        for (int y = 0; y < colour.rows; ++y) {
            unsigned short* sample = colour.ptr<unsigned short>(y);
            for (int x = 0; x < colour.cols; ++x, sample += 3)
                for (int c = 0; c < 3; ++c)
                    sample[c] = static_cast<unsigned short>(std::min(65535, sample[c] * factors[c] / 64));
        }
        return;
    }
    // Float: gain / 64 is exact, so each product is rounded once; nothing clipped.
    const float scales[3] = {factors[0] / 64.0f, factors[1] / 64.0f, factors[2] / 64.0f};
    for (int y = 0; y < colour.rows; ++y) {
        float* sample = colour.ptr<float>(y);
        for (int x = 0; x < colour.cols; ++x, sample += 3)
            for (int c = 0; c < 3; ++c)
                sample[c] *= scales[c];
    }
}

} // namespace kest
