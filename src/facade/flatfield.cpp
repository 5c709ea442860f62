// The flat-fielding methods: the adaptive threshold, the steps and the whole
// of the frequency-domain flat fielding, the quadrant swap and the two-point
// gain map, through the functions of flatfield/flatfield.hpp.
#include <optional>

#include "facade/facade.hpp"
#include "flatfield/flatfield.hpp"
#include "frame/frame.hpp"

// Each method wraps the caller's headers or buffers as matrices, checks them together, and only
// then calls the function that writes. CalcSpectrums and DFTFlatFielding also feed in the
// statistics and colour means the object keeps, and store new ones for later calls, so their
// results can depend on earlier calls. DFTFilter reports 0 for success and -1 for rejected input,
// whereas the other methods that return a value use 1 and 0.
void CKestImage::Wellner(IplImage* pGray)
{
    cv::Mat grey = kest::asMat(pGray);
    if (grey.empty() || grey.type() != CV_8UC1)
        return;
    kest::wellnerThreshold(grey);
}

int CKestImage::CalcSpectrums(IplImage* pColor, IplImage* pMask, IplImage* pBlue, int& nLevel, int& bGray)
{
    cv::Mat colour = kest::asMat(pColor);
    cv::Mat mask = kest::asMat(pMask);
    const cv::Mat blue = kest::asMat(pBlue);
    if (!kest::isFlatFieldInput(colour, mask, blue))
        return 0;
    kest::OtsuStats stats = kest::keptOtsuStats(*this);
    const std::optional<kest::FlatFieldSetup> setup =
        kest::prepareFlatField(colour, mask, blue, kest::keptColourMeans(*this), stats);
    // The statistics are stored whether or not a setup came back; the means and both output
    // arguments change only on success.
    kest::keepOtsuStats(*this, stats);
    if (!setup)
        return 0;
    kest::keepColourMeans(*this, setup->means);
    bGray = setup->grey ? 1 : 0;
    // For a grey frame nLevel keeps the caller's value, so bGray has to be read before nLevel is
    // used.
    if (!setup->grey)
        nLevel = setup->level;
    return 1;
}

int CKestImage::DFTFilter(CvMat* pFilter, int nType, float fRadius, int nOrder, bool bHighPass,
                          bool bScaleAxes)
{
    cv::Mat filter = kest::asMat(pFilter);
    // The cast takes any integer, so the kind goes through isFrequencyFilter before a filter is
    // built from it.
    const auto kind = static_cast<kest::FilterKind>(nType);
    if (!kest::isFrequencyFilter(filter, kind, fRadius, nOrder))
        return -1;
    kest::buildFrequencyFilter(filter, kind, fRadius, nOrder, bHighPass, bScaleAxes);
    return 0;
}

void CKestImage::DFTRepair(IplImage* pMask, IplImage* pPlane, unsigned char byFill)
{
    const cv::Mat mask = kest::asMat(pMask);
    cv::Mat plane = kest::asMat(pPlane);
    // A rejected pair leaves the plane as it was, with nothing returned to say so.
    if (!kest::isPlaneWithMask(mask, plane))
        return;
    kest::repairIllumination(mask, plane, byFill);
}

void CKestImage::LightFitting(IplImage* pMask, IplImage* pPlane, int nLevel, unsigned char byFill,
                              CvRect rcArea)
{
    const cv::Mat mask = kest::asMat(pMask);
    cv::Mat plane = kest::asMat(pPlane);
    if (!kest::isPlaneWithMask(mask, plane))
        return;
    kest::fitLight(mask, plane, nLevel, byFill, {rcArea.x, rcArea.y, rcArea.width, rcArea.height});
}

int CKestImage::DFTFlatFielding(unsigned char* pbyImage, float* pfGain, int nWidth, int nHeight,
                                int nChannels)
{
    if (pfGain == nullptr || nChannels != 3 || !kest::isValidBuffer(pbyImage, nWidth, nHeight, 3))
        return 0;
    const cv::Mat image = kest::wrapBuffer(static_cast<const unsigned char*>(pbyImage), nWidth, nHeight, 3);
    // A header over the caller's memory, rows without gaps: pfGain must hold nWidth × nHeight × 3
    // floats, 921,600 of them for 640 × 480.
    cv::Mat gainMap(nHeight, nWidth, CV_32FC3, pfGain);
    kest::OtsuStats stats = kest::keptOtsuStats(*this);
    const std::optional<cv::Scalar> means =
        kest::flatFieldGains(image, gainMap, kest::keptColourMeans(*this), stats);
    kest::keepOtsuStats(*this, stats);
    if (!means)
        return 0;
    // This overload stores all four components, m_dMeanA included, and the next call reads them
    // back through keptColourMeans.
    kest::keepColourMeans(*this, *means);
    return 1;
}

void CKestImage::ShiftDFT(void* pSrc, void* pDst)
{
    cv::Mat source = kest::asMat(pSrc);
    cv::Mat destination = kest::asMat(pDst);
    if (source.empty())
        return;
    // A missing destination, or one that starts at the same data, means a swap in place.
    if (destination.empty() || destination.data == source.data) {
        kest::shiftQuadrants(source);
        return;
    }
    // A separate destination receives the swapped source; the source stays.
    if (destination.size() != source.size() || destination.type() != source.type())
        return;
    // With size and type already equal, copyTo fills the caller's memory; otherwise it would
    // allocate a new matrix and the caller would never see the result.
    source.copyTo(destination);
    kest::shiftQuadrants(destination);
}

int CKestImage::Pt2FlatFielding(unsigned char* pbyImage, float* pfGain, int nWidth, int nHeight,
                                int nChannels)
{
    // The map holds a gain per colour sample: only colour buffers match it.
    if (pfGain == nullptr || nChannels != 3 || !kest::isValidBuffer(pbyImage, nWidth, nHeight, nChannels))
        return 0;
    // Read only, so a view of the caller's pixels rather than a copy.
    const cv::Mat reference =
        kest::wrapBuffer(static_cast<const unsigned char*>(pbyImage), nWidth, nHeight, nChannels);
    cv::Mat gains(nHeight, nWidth, CV_32FC3, pfGain);
    kest::twoPointGains(reference, gains);
    return 1;
}
