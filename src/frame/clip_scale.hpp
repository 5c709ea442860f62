// How far a correction's gains may go before they drive the frame's
// highlights to white: the factor, at most 1, that all gains are lowered by
// together so that at most a share of the samples below white reach it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace kest {

// The share of the samples below white that a correction at its own level
// may drive to white, and about how many pixels it is read on.
constexpr double kNewClipFraction = 0.005;
constexpr double kClipSamples = 1 << 20;

// The factor, at most 1, on every gain that drives at most kNewClipFraction
// of the samples below `white` to it, read on a lattice of about
// kClipSamples pixels of `image` (samples of type T): a sample v, whose
// gain is gainAt(y, x, channel), clips once dark + (v - dark) x gain x factor
// rounds to white.
template <typename T, typename GainAt>
double clipSafeScale(const cv::Mat& image, double white, double dark, GainAt gainAt)
{
    const int channels = image.channels();
    const int step = std::max(1, int(std::sqrt(double(image.total()) / kClipSamples)));
    std::vector<double> thresholds;
    std::size_t below = 0;
    for (int y = step / 2; y < image.rows; y += step) {
        const T* row = image.ptr<T>(y);
        for (int x = step / 2; x < image.cols; x += step) {
            for (int c = 0; c < channels; ++c) {
                const double v = double(row[x * channels + c]);
                if (v >= white)
                    continue;
                ++below;
                const double gain = gainAt(y, x, c);
                if (v > dark && gain > 0) {
                    const double at = (white - 0.5 - dark) / ((v - dark) * gain);
                    if (at < 1)
                        thresholds.push_back(at);
                }
            }
        }
    }
    const auto allowed = std::size_t(kNewClipFraction * double(below));
    if (thresholds.size() <= allowed)
        return 1;
    std::nth_element(thresholds.begin(), thresholds.begin() + std::ptrdiff_t(allowed), thresholds.end());
    return thresholds[allowed];
}

} // namespace kest
