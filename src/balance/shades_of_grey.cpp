// The shades-of-grey estimate of the light: the Minkowski mean of each
// channel over the pixels that show the light's colour.
#include <algorithm>
#include <cmath>

#include "balance/balance.hpp"

namespace kest {

Balance shadesOfGrey(const cv::Mat& colour, double power)
{
    CV_Assert(colour.type() == CV_8UC3 && !colour.empty() && power >= 1);
    // The p-th powers of the levels, looked up: the sums then cost additions.
    double powers[256];
    for (int level = 0; level < 256; ++level)
        powers[level] = std::pow(level / 255.0, power);
    double sums[2][3] = {};
    long long counts[2] = {};
    for (int y = 0; y < colour.rows; ++y) {
        const unsigned char* row = colour.ptr(y);
        for (int x = 0; x < colour.cols; ++x, row += 3) {
            // A pixel with a saturated channel no longer shows the light's
            // colour; the second set keeps every pixel, for frames that hold
            // no other. (Bright slides under bluish light have every bright
            // pixel's blue above the bright regions' clip level of 240, yet
            // unsaturated: they are the best measure of the light.)
            const bool qualifies = row[0] < 255 && row[1] < 255 && row[2] < 255;
            for (int set = qualifies ? 0 : 1; set < 2; ++set) {
                for (int c = 0; c < 3; ++c)
                    sums[set][c] += powers[row[c]];
                ++counts[set];
            }
        }
    }
    const int set = counts[0] > 0 ? 0 : 1;
    double means[3];
    for (int c = 0; c < 3; ++c)
        means[c] = std::max(1.0, 255.0 * std::pow(sums[set][c] / double(counts[set]), 1 / power));
    const double largest = std::max({means[0], means[1], means[2]});
    const auto gain = [largest](double mean) {
        return static_cast<unsigned char>(std::min(255.0, std::floor(64 * largest / mean)));
    };
    Balance balance;
    balance.gains = {gain(means[2]), gain(means[1]), gain(means[0])};
    balance.means = {means[0], means[1], means[2]};
    balance.method = BalanceMethod::ShadesOfGrey;
    return balance;
}

} // namespace kest
