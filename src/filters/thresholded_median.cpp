// The thresholded median filter: only the extremes of their 3 x 3 windows
// that lie far from its median are replaced.
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include <opencv2/imgproc.hpp>

#include "filters/filters.hpp"
#include "frame/levels.hpp"

namespace kest {

namespace {

// Whole-numbered samples are compared as ints (their scaled levels are whole
// too: 257 per 8-bit level), float ones in double, with the distances of
// levelDistance.
template <typename Sample>
void replaceFar(cv::Mat& grey, const cv::Mat& median, const cv::Mat& low, const cv::Mat& high,
                double threshold)
{
    using Level = std::conditional_t<std::is_integral_v<Sample>, int, double>;
    const int depth = grey.depth();
    const Level far = static_cast<Level>(threshold);
    const Level margin = static_cast<Level>(levelDistance(kImpulseLevelMargin, depth));
    const Level white = static_cast<Level>(levelAt(255, depth));
    for (int y = 0; y < grey.rows; ++y) {
        Sample* row = grey.ptr<Sample>(y);
        const Sample* m = median.ptr<Sample>(y);
        const Sample* lo = low.ptr<Sample>(y);
        const Sample* hi = high.ptr<Sample>(y);
        for (int x = 0; x < grey.cols; ++x) {
            const Level value = row[x];
            const Level distance = std::abs(value - static_cast<Level>(m[x]));
            const bool isFar = distance > far || ((value == 0 || value == white) && distance > margin);
            if ((row[x] == lo[x] || row[x] == hi[x]) && isFar)
                row[x] = m[x];
        }
    }
}

} // namespace

void thresholdedMedianFilter(cv::Mat& grey, int threshold)
{
    CV_Assert(isFilterDepth(grey.depth()) && grey.channels() == 1 && threshold >= 0 && threshold <= 255);
    if (grey.empty())
        return;
    cv::Mat median, low, high;
    cv::medianBlur(grey, median, 3);
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
    cv::erode(grey, low, square, {-1, -1}, 1, cv::BORDER_REPLICATE);
    cv::dilate(grey, high, square, {-1, -1}, 1, cv::BORDER_REPLICATE);
    const double scaled = levelDistance(threshold, grey.depth());
    switch (grey.depth()) {
    case CV_8U: replaceFar<unsigned char>(grey, median, low, high, scaled); break;
    case CV_16U: replaceFar<unsigned short>(grey, median, low, high, scaled); break;
    default: replaceFar<float>(grey, median, low, high, scaled); break;
    }
}

} // namespace kest
