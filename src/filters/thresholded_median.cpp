// The thresholded median filter: only the extremes of their 3 x 3 windows
// that lie far from its median are replaced.
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "filters/filters.hpp"

namespace kest {

void thresholdedMedianFilter(cv::Mat& grey, int threshold)
{
    CV_Assert(grey.type() == CV_8UC1 && threshold >= 0 && threshold <= 255);
    if (grey.empty())
        return;
    cv::Mat median, low, high;
    cv::medianBlur(grey, median, 3);
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
    cv::erode(grey, low, square, {-1, -1}, 1, cv::BORDER_REPLICATE);
    cv::dilate(grey, high, square, {-1, -1}, 1, cv::BORDER_REPLICATE);
    for (int y = 0; y < grey.rows; ++y) {
        unsigned char* row = grey.ptr(y);
        const unsigned char* m = median.ptr(y);
        const unsigned char* lo = low.ptr(y);
        const unsigned char* hi = high.ptr(y);
        for (int x = 0; x < grey.cols; ++x) {
            const int value = row[x];
            const int distance = std::abs(value - m[x]);
            const bool far =
                distance > threshold || ((value == 0 || value == 255) && distance > kImpulseLevelMargin);
            if ((value == lo[x] || value == hi[x]) && far)
                row[x] = m[x];
        }
    }
}

} // namespace kest
