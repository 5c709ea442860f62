// The balance methods: white balance, Otsu threshold, erosion, bright runs and
// colour temperature through the functions of balance/balance.hpp, with the
// statistics and colour means the object keeps.
#include <optional>

#include "balance/balance.hpp"
#include "facade/facade.hpp"
#include "frame/frame.hpp"

// Each method checks the caller's pointers and formats, views the pixels without copying them, and
// leaves the calculation to a kest function. The Otsu statistics make a round trip where they are
// needed: loaded from the object into a local, passed to the function, then stored back. Colour
// means are stored only once a balance exists. Rejected input gives 0 from the two gain methods, 1
// from OTSU and LongestLight, and a silent return from Ddilation.
int CKestImage::WhiteBalace(unsigned char* pbyGainR, unsigned char* pbyGainG, unsigned char* pbyGainB,
                            unsigned char* pbyImage, int nWidth, int nHeight)
{
    if (!pbyGainR || !pbyGainG || !pbyGainB || !kest::isValidBuffer(pbyImage, nWidth, nHeight, 3))
        return 0;
    // Only read: the scaling takes its pixels straight from the caller's buffer.
    const cv::Mat image = kest::wrapBuffer(static_cast<const unsigned char*>(pbyImage), nWidth, nHeight, 3);
    kest::OtsuStats stats = kest::keptOtsuStats(*this);
    const std::optional<kest::Balance> balance = kest::whiteBalance(image, stats);
    // Stored before the result is tested, so whatever the call left in stats is kept even when
    // there is no balance; the caller's gains and the kept colour means then stay as they were.
    kest::keepOtsuStats(*this, stats);
    if (!balance)
        return 0;
    *pbyGainR = balance->gains.red;
    *pbyGainG = balance->gains.green;
    *pbyGainB = balance->gains.blue;
    kest::keepColourMeans(*this, balance->means);
    return 1;
}

int CKestImage::OTSU(IplImage* pGray, int nIterations)
{
    if (!pGray)
        return 1;
    const cv::Mat grey = kest::asMat(pGray);
    // Anything but one 8-bit channel gives 1, as a null image does, and leaves the kept statistics
    // alone.
    if (grey.type() != CV_8UC1)
        return 1;
    kest::OtsuStats stats = kest::keptOtsuStats(*this);
    const int threshold = kest::otsuThreshold(grey, nIterations, stats);
    kest::keepOtsuStats(*this, stats);
    return threshold;
}

// Despite its name this erodes: pDst receives the result of erodeRect. Mismatched sizes or formats
// leave pDst unchanged, and the caller gets no signal of it.
void CKestImage::Ddilation(IplImage* pSrc, IplImage* pDst, int nHalfW, int nHalfH)
{
    if (!pSrc || !pDst)
        return;
    const cv::Mat src = kest::asMat(pSrc);
    cv::Mat dst = kest::asMat(pDst);
    // The caller's destination is written in place, never reallocated.
    if (!kest::isErosion(src, nHalfW, nHalfH) || dst.type() != CV_8UC1 || src.size() != dst.size())
        return;
    kest::erodeRect(src, dst, nHalfW, nHalfH);
}

int CKestImage::LongestLight(IplImage* pMask, int bHorizontal)
{
    if (!pMask)
        return 1;
    const cv::Mat mask = kest::asMat(pMask);
    if (mask.type() != CV_8UC1)
        return 1;
    return kest::longestLight(mask, bHorizontal != 0);
}

// Works without the kept Otsu statistics, unlike WhiteBalace. The three gains are written together
// or not at all.
int CKestImage::ColorTemperature(IplImage* pColor, IplImage* pMask, unsigned char* pbyGainR,
                                 unsigned char* pbyGainG, unsigned char* pbyGainB)
{
    if (!pColor || !pMask || !pbyGainR || !pbyGainG || !pbyGainB)
        return 0;
    const cv::Mat colour = kest::asMat(pColor);
    const cv::Mat mask = kest::asMat(pMask);
    if (!kest::isColourWithMask(colour, mask))
        return 0;
    const std::optional<kest::Balance> balance = kest::colourTemperature(colour, mask);
    if (!balance)
        return 0;
    *pbyGainR = balance->gains.red;
    *pbyGainG = balance->gains.green;
    *pbyGainB = balance->gains.blue;
    kest::keepColourMeans(*this, balance->means);
    return 1;
}
