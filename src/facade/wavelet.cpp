// The wavelet methods: the background correction of the caller's buffer, and
// the transform, its inverse and the band filter on OpenCV float images.
#include "wavelet/wavelet.hpp"
#include "facade/facade.hpp"
#include "frame/frame.hpp"

int CKestImage::DWTBkgndCorrect(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels)
{
    if (nChannels != 3 || !kest::isValidBuffer(pbyImage, nWidth, nHeight, 3))
        return 0;
    cv::Mat image = kest::wrapBuffer(pbyImage, nWidth, nHeight, 3);
    kest::OtsuStats stats = kest::keptOtsuStats(*this);
    const kest::BackgroundResult result = kest::backgroundCorrection(image, stats);
    kest::keepOtsuStats(*this, stats);
    if (result.balance)
        kest::keepColourMeans(*this, result.balance->means);
    return kest::isBackgroundDone(result.outcome) ? 1 : 0;
}

void CKestImage::DWT(IplImage* pImage, int nLevels)
{
    cv::Mat image = kest::wholeFloatImage(pImage);
    kest::forwardTransform(image, nLevels);
}

void CKestImage::IDWT(IplImage* pImage, int nLevels)
{
    cv::Mat image = kest::wholeFloatImage(pImage);
    kest::inverseTransform(image, nLevels);
}

void CKestImage::DWFilter(IplImage* pImage, int nLevels)
{
    cv::Mat image = kest::wholeFloatImage(pImage);
    kest::flattenApproximation(image, nLevels);
}
