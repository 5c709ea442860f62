// The flip methods: the caller's buffer checked, then flipped in place by the
// functions of geometry/geometry.hpp.
#include "geometry/geometry.hpp"
#include "facade/facade.hpp"

int CKestImage::HorzFlip(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels)
{
    if (!kest::isValidFlip(pbyImage, nWidth, nHeight, nChannels))
        return 0;
    kest::flipHorizontal({pbyImage, static_cast<size_t>(nWidth), static_cast<size_t>(nHeight),
                          static_cast<size_t>(nChannels)});
    return 1;
}

int CKestImage::VertFlip(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels)
{
    if (!kest::isValidFlip(pbyImage, nWidth, nHeight, nChannels))
        return 0;
    kest::flipVertical({pbyImage, static_cast<size_t>(nWidth), static_cast<size_t>(nHeight),
                        static_cast<size_t>(nChannels)});
    return 1;
}
