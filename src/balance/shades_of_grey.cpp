// The shades-of-grey estimate of the light: the Minkowski mean of each
// channel over the pixels that show the light's colour.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "balance/balance.hpp"
#include "tone/tone.hpp"

namespace kest {

namespace {

// The p-th powers of the levels of 8 and 16 bits, looked up: the sums then
// cost additions. Float samples take their powers one by one.
template <typename Sample> class Powers
{
public:
    Powers(double power, double full) : power_(power), full_(full)
    {
        if constexpr (std::is_integral_v<Sample>) {
            // Every level of the depth: a sample above the full scale given
            // is looked up too.
            table_.resize(size_t(std::numeric_limits<Sample>::max()) + 1);
            for (size_t level = 0; level < table_.size(); ++level)
                table_[level] = std::pow(level / full, power);
        }
    }

    double operator()(Sample sample) const
    {
        if constexpr (std::is_integral_v<Sample>)
            return table_[sample];
        else
            return sample > 0 ? std::pow(sample / full_, power_) : 0.0;
    }

private:
    double power_, full_;
    std::vector<double> table_;
};

template <typename Sample> Balance estimate(const cv::Mat& colour, double power, double full)
{
    const Powers<Sample> powers(power, full);
    const Sample top = static_cast<Sample>(full);
    double sums[2][3] = {};
    long long counts[2] = {};
    for (int y = 0; y < colour.rows; ++y) {
        const Sample* row = colour.ptr<Sample>(y);
        for (int x = 0; x < colour.cols; ++x, row += 3) {
            // A pixel with a saturated channel no longer shows the light's
            // colour; the second set keeps every pixel, for frames that hold
            // no other. (Bright slides under bluish light have every bright
            // pixel's blue above the bright regions' clip level of 240, yet
            // unsaturated: they are the best measure of the light.)
            const bool qualifies = row[0] < top && row[1] < top && row[2] < top;
            if constexpr (!std::is_integral_v<Sample>)
                if (std::isnan(row[0]) || std::isnan(row[1]) || std::isnan(row[2]))
                    continue;
            for (int set = qualifies ? 0 : 1; set < 2; ++set) {
                for (int c = 0; c < 3; ++c)
                    sums[set][c] += powers(row[c]);
                ++counts[set];
            }
        }
    }
    const int set = counts[0] > 0 ? 0 : 1;
    // The least mean: one level at 8 and 16 bits.
    const double least = std::is_integral_v<Sample> ? 1.0 : 1.0 / 65535.0;
    double means[3];
    for (int c = 0; c < 3; ++c)
        means[c] = counts[set] == 0
                       ? least
                       : std::max(least, full * std::pow(sums[set][c] / double(counts[set]), 1 / power));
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

} // namespace

Balance shadesOfGrey(const cv::Mat& colour, double power, double fullScale)
{
    CV_Assert(isBalanceColour(colour) && !colour.empty() && power >= 1 && fullScale >= 0);
    const double full = fullScale > 0 ? fullScale : depthFullScale(colour.depth());
    CV_Assert(colour.depth() != CV_8U || full == 255);
    CV_Assert(colour.depth() != CV_16U || (full == std::floor(full) && full <= 65535));
    switch (colour.depth()) {
    case CV_8U: return estimate<unsigned char>(colour, power, full);
    case CV_16U: return estimate<unsigned short>(colour, power, full);
    default: return estimate<float>(colour, power, full);
    }
}

} // namespace kest
