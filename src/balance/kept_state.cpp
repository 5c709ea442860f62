// The statistics and colour means that the façades keep in the object.
#include "balance/balance.hpp"

namespace kest {

// The members are filled by position, so this order must follow the declaration of OtsuStats.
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

// Blue comes first, the order in which the cv::Scalar overload of keepColourMeans reads them back.
cv::Scalar keptColourMeans(const CKestImage& image)
{
    return {image.m_dMeanB, image.m_dMeanG, image.m_dMeanR, image.m_dMeanA};
}

// Leaves m_dMeanA at its earlier value; the overload for cv::Scalar overwrites all four.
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
