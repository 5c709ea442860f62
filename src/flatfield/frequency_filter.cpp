// Radially symmetric frequency responses laid out like an unshifted
// transform, and the two constant filters of the flat fielding.
#include <cmath>
#include <cstdint>

#include "flatfield/flatfield.hpp"

namespace kest {

namespace {

// Binary powering, squaring the base at each step, so that the rounding is
// that of repeated squaring and multiplication. For an even exponent 2n its
// first step squares the base, so wholePower(b * b, n) rounds exactly like
// the power 2n of b, and 2n cannot overflow.
double wholePower(double base, int exponent)
{
    double result = 1.0;
    while (exponent > 0) {
        if (exponent & 1)
            result *= base;
        base *= base;
        exponent >>= 1;
    }
    return result;
}

bool isKnownKind(FilterKind kind)
{
    return kind == FilterKind::Ideal || kind == FilterKind::Butterworth || kind == FilterKind::Gaussian;
}

} // namespace

bool isFrequencyFilter(const cv::Mat& filter, FilterKind kind, float radius, int order)
{
    const int size = filter.rows;
    if (filter.type() != CV_64FC2 || filter.cols != size || size == 0)
        return false;
    // Written so that a radius that is not a number is refused too.
    if (!(radius > 0.0f) || radius > size / 2)
        return false;
    return isKnownKind(kind) && (kind != FilterKind::Butterworth || order >= 1);
}

void buildFrequencyFilter(cv::Mat& filter, FilterKind kind, float radius, int order, bool highPass,
                          bool scaleAxes)
{
    CV_Assert(isFrequencyFilter(filter, kind, radius, order));
    const int size = filter.rows;
    const double cutoff = radius;
    const int half = size / 2;
    for (int i = 0; i < size; ++i) {
        // The distances run 0 .. half - 1 and back down to 0: the mirror of
        // index j is size - 1 - j, so both corners of an edge sit at 0.
        const int v = i < half ? i : size - 1 - i;
        const bool edgeRow = i == 0 || i == size - 1;
        cv::Vec2d* row = filter.ptr<cv::Vec2d>(i);
        for (int j = 0; j < size; ++j) {
            const int u = j < half ? j : size - 1 - j;
            double distance =
                std::sqrt(static_cast<double>(static_cast<int64_t>(u) * u + static_cast<int64_t>(v) * v));
            if (scaleAxes && (edgeRow || j == 0 || j == size - 1))
                distance = distance * cutoff / size;
            double response;
            switch (kind) {
            case FilterKind::Ideal: response = distance < cutoff ? 1.0 : 0.0; break;
            case FilterKind::Butterworth: {
                const double ratio = distance / cutoff;
                response = 1.0 / (1.0 + wholePower(ratio * ratio, order));
                break;
            }
            default: response = std::exp(-(distance * distance) / (cutoff * (cutoff + cutoff))); break;
            }
            row[j][0] = highPass ? 1.0 - response : response;
        }
    }
}

const FlatFieldFilters& flatFieldFilters()
{
    // Constant data: built once per process, on first use, and only read
    // afterwards, so separate objects on separate threads can share it.
    static const FlatFieldFilters filters = [] {
        FlatFieldFilters built{cv::Mat::zeros(512, 512, CV_64FC2), cv::Mat::zeros(512, 512, CV_64FC2)};
        buildFrequencyFilter(built.gaussian, FilterKind::Gaussian, 8.0f, 0, false, false);
        buildFrequencyFilter(built.butterworth, FilterKind::Butterworth, 8.0f, 2, false, true);
        return built;
    }();
    return filters;
}

} // namespace kest
