// The filter methods: sawtooth removal on the caller's buffer and the
// switching median on an OpenCV grey image.
#include "filters/filters.hpp"
#include "facade/facade.hpp"
#include "frame/frame.hpp"

int CKestImage::DispelSawtooth(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels)
{
    if (!kest::isValidBuffer(pbyImage, nWidth, nHeight, nChannels) ||
        !kest::isSawtoothChannelCount(nChannels))
        return 0;
    cv::Mat image = kest::wrapBuffer(pbyImage, nWidth, nHeight, nChannels);
    kest::dispelSawtooth(image);
    return 1;
}

void CKestImage::MidValueFilter(IplImage* pGray)
{
    cv::Mat grey = kest::asMat(pGray);
    kest::switchingMedianFilter(grey);
}
