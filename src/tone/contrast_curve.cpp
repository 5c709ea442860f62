// The hosts' contrast: a curve about mid-grey whose slope there is the factor.
#include <cmath>

#include <opencv2/core.hpp>

#include "tone/tone.hpp"

namespace kest {

bool isContrastFactor(double factor)
{
    return factor >= 0.0 && factor <= kMaxContrastFactor;
}

// The steepness a of tanh(a u) / tanh(a) whose slope at u = 0, a / tanh(a),
// is the factor (> 1); found by halving, a / tanh(a) rising with a.
double contrastSteepness(double factor)
{
    double low = 0.0, high = kMaxContrastFactor + 1.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (low + high);
        (mid / std::tanh(mid) < factor ? low : high) = mid;
    }
    return 0.5 * (low + high);
}

void buildContrastCurve(double factor, ToneTable& table)
{
    CV_Assert(isContrastFactor(factor));
    constexpr double kMid = 127.5;
    const double a = factor > 1.0 ? contrastSteepness(factor) : 0.0;
    for (int i = 0; i < 256; ++i) {
        const double u = (i - kMid) / kMid;
        const double v = factor > 1.0 ? std::tanh(a * u) / std::tanh(a) : u * factor;
        const long n = std::lround(kMid + kMid * v);
        table[i] = static_cast<unsigned char>(n >= 255 ? 255 : n <= 0 ? 0 : n);
    }
}

} // namespace kest
