// Two-point flat fielding: the gain map of a flat reference frame.
#include <algorithm>

#include "flatfield/flatfield.hpp"

namespace kest {

void twoPointGains(const cv::Mat& reference, cv::Mat& gains)
{
    CV_Assert(reference.type() == CV_8UC3);
    // The means count zeros as zeros; only the divisor is raised to 1.
    const cv::Scalar means = cv::mean(reference);
    // A channel's gain depends on the level alone: the same double division,
    // rounded to float, done once per level instead of once per sample.
    float gainOfLevel[3][256];
    for (int c = 0; c < 3; ++c)
        for (int level = 0; level < 256; ++level)
            gainOfLevel[c][level] = static_cast<float>(means[c] / std::max(level, 1));
    gains.create(reference.size(), CV_32FC3);
    const size_t samplesPerRow = static_cast<size_t>(reference.cols) * 3;
    for (int y = 0; y < reference.rows; ++y) {
        const unsigned char* in = reference.ptr(y);
        float* out = gains.ptr<float>(y);
        for (size_t i = 0; i < samplesPerRow; i += 3) {
            out[i] = gainOfLevel[0][in[i]];
            out[i + 1] = gainOfLevel[1][in[i + 1]];
            out[i + 2] = gainOfLevel[2][in[i + 2]];
        }
    }
}

} // namespace kest
