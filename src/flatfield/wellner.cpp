// Wellner's adaptive threshold through an integral image: four look-ups per
// window, whatever its size.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "KestImage.h"
#include "flatfield/flatfield.hpp"
#include "frame/frame.hpp"

namespace kest {

void wellnerThreshold(cv::Mat& gray)
{
    CV_Assert(gray.type() == CV_8UC1);
    const int width = gray.cols;
    const int height = gray.rows;
    if (width == 0 || height == 0)
        return;
    const int reach = width / 8 / 2;

    // Inclusive sums over rows 0..y and columns 0..x; 64 bits so that no
    // image size can overflow them.
    std::vector<int64_t> integral(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = gray.ptr(y);
        int64_t* sums = integral.data() + static_cast<size_t>(y) * width;
        const int64_t* above = y > 0 ? sums - width : nullptr;
        int64_t rowSum = 0;
        for (int x = 0; x < width; ++x) {
            rowSum += row[x];
            sums[x] = above ? above[x] + rowSum : rowSum;
        }
    }

    // Each pixel reads only its own level and the integral, so the image can
    // be overwritten as it is scanned.
    for (int y = 0; y < height; ++y) {
        const int y1 = std::max(y - reach, 0);
        const int y2 = std::min(y + reach, height - 1);
        const int64_t* top = integral.data() + static_cast<size_t>(y1) * width;
        const int64_t* bottom = integral.data() + static_cast<size_t>(y2) * width;
        unsigned char* row = gray.ptr(y);
        for (int x = 0; x < width; ++x) {
            const int x1 = std::max(x - reach, 0);
            const int x2 = std::min(x + reach, width - 1);
            // The window leaves out column x1 and row y1, so count is exactly
            // its number of pixels.
            const int64_t count = static_cast<int64_t>(x2 - x1) * (y2 - y1);
            const int64_t sum = bottom[x2] - top[x2] - bottom[x1] + top[x1];
            // level * count <= floor(sum * 85 / 100) holds exactly when
            // level * count * 100 <= sum * 85: the left side is a whole number.
            row[x] = row[x] * count * 20 <= sum * 17 ? 0 : 255;
        }
    }
}

}  // namespace kest

void CKestImage::Wellner(IplImage* pGray)
{
    cv::Mat gray = kest::asMat(pGray);
    if (gray.empty() || gray.type() != CV_8UC1)
        return;
    kest::wellnerThreshold(gray);
}
