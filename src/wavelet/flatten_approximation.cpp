// The filter that flattens the coarsest approximation band of a transformed
// image, so that the inverse transform rebuilds a flat background under the
// unchanged details.
#include <algorithm>

#include "wavelet/wavelet.hpp"

namespace kest {

void flattenApproximation(cv::Mat& image, int levels)
{
    if (!isTransformable(image, levels))
        return;
    const int bandWidth = image.cols >> levels;
    const int bandHeight = image.rows >> levels;
    // A single-precision running sum in row-major order: another order or a
    // wider sum gives another mean on large bands.
    float sum = 0.0f;
    for (int r = 0; r < bandHeight; ++r) {
        const float* row = image.ptr<float>(r);
        for (int c = 0; c < bandWidth; ++c)
            sum += row[c];
    }
    const float mean =
        static_cast<float>(static_cast<double>(sum) / (static_cast<double>(bandWidth) * bandHeight));
    for (int r = 0; r < bandHeight; ++r) {
        float* row = image.ptr<float>(r);
        std::fill(row, row + bandWidth, mean);
    }
}

} // namespace kest
