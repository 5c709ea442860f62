// Sawtooth removal: one 3 x 3 Gaussian pass over the caller's buffer, in place,
// at the image's own depth.
#include <cfloat>

#include <opencv2/imgproc.hpp>

#include "filters/filters.hpp"
#include "frame/levels.hpp"

namespace kest {

bool isFilterDepth(int depth)
{
    return depth == CV_8U || depth == CV_16U || depth == CV_32F;
}

double levelDistance(double level8, int depth)
{
    return levelAt(level8, depth) + (depth == CV_32F ? FLT_EPSILON : 0.0);
}

bool isSawtoothChannelCount(int channels)
{
    return channels == 1 || channels == 3 || channels == 4;
}

void dispelSawtooth(cv::Mat& image)
{
    CV_Assert(isFilterDepth(image.depth()));
    // OpenCV's default border reflects; edge pixels must see copies of
    // themselves. On a region OpenCV would read the parent's pixels beyond the
    // edges instead: isolated, the region is blurred as if it were the image.
    cv::GaussianBlur(image, image, {3, 3}, 0, 0, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
}

} // namespace kest
