// Work on some rows of an image that gives exactly what the same step on the
// whole image gives them.
#pragma once

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kest {

// The 3 x 3 Gaussian (edges replicated) of the rows begin .. end of an 8-bit
// or float image, as the blur of the whole image gives them. OpenCV blurs a region of
// a larger image by another route, which rounds differently: the rows and
// their neighbours are taken as an image of their own (a header on the same
// pixels, not a region), whose edges replicate where the whole image's do,
// and only its inner rows are kept. blurred receives the rows with their
// neighbours; the result is a view of it.
inline cv::Mat blurredRows(const cv::Mat& image, int begin, int end, cv::Mat& blurred)
{
    CV_Assert((image.depth() == CV_8U || image.depth() == CV_32F) && 0 <= begin && begin < end &&
              end <= image.rows);
    const int first = std::max(begin - 1, 0);
    const int last = std::min(end + 1, image.rows);
    const cv::Mat around(last - first, image.cols, image.type(), const_cast<uchar*>(image.ptr(first)),
                         image.step);
    cv::GaussianBlur(around, blurred, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
    return blurred.rowRange(begin - first, end - first);
}

} // namespace kest
