// The methods' own helpers: C headers as matrices, and the state the object
// keeps.
#include "facade/facade.hpp"

#include <opencv2/core/core_c.h>

namespace kest {

// Conversions here share pixels, so a write through the returned matrix changes the caller's
// image. The kept and keep functions copy the object's fields to and from plain values, which lets
// a method work on a local copy and choose when to store it.
cv::Mat asMat(const void* array)
{
    return array ? cv::cvarrToMat(array) : cv::Mat();
}

cv::Mat wholeFloatImage(IplImage* image)
{
    // The step test ensures that a row really holds its floats: a width of 100 needs a widthStep
    // of at least 400 bytes.
    if (image == nullptr || !CV_IS_IMAGE_HDR(image) || image->imageData == nullptr ||
        image->depth != IPL_DEPTH_32F || image->nChannels != 1 || image->width <= 0 || image->height <= 0 ||
        image->widthStep < image->width * static_cast<int>(sizeof(float)))
        return cv::Mat();
    return cv::Mat(image->height, image->width, CV_32FC1, image->imageData, image->widthStep);
}

OtsuStats keptOtsuStats(const CKestImage& image)
{
    return {image.m_fMean, image.m_fLowMean, image.m_fHighMean};
}

void keepOtsuStats(CKestImage& image, const OtsuStats& stats)
{
    image.m_fMean = stats.mean;
    image.m_fLowMean = stats.lowMean;
    image.m_fHighMean = stats.highMean;
}

cv::Scalar keptColourMeans(const CKestImage& image)
{
    return {image.m_dMeanB, image.m_dMeanG, image.m_dMeanR, image.m_dMeanA};
}

// Three components only: m_dMeanA keeps its earlier value.
void keepColourMeans(CKestImage& image, const ColourMeans& means)
{
    image.m_dMeanB = means.blue;
    image.m_dMeanG = means.green;
    image.m_dMeanR = means.red;
}

void keepColourMeans(CKestImage& image, const cv::Scalar& means)
{
    image.m_dMeanB = means[0];
    image.m_dMeanG = means[1];
    image.m_dMeanR = means[2];
    image.m_dMeanA = means[3];
}

} // namespace kest
