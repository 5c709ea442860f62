// The quadrant swap that moves a spectrum's zero frequency to the centre.
#include "facade/facade.hpp"
#include "flatfield/flatfield.hpp"
#include "frame/frame.hpp"

namespace kest {

void shiftQuadrants(cv::Mat& array)
{
    const int cx = array.cols / 2;
    const int cy = array.rows / 2;
    if (cx == 0 || cy == 0)
        return;
    cv::Mat topLeft = array(cv::Rect(0, 0, cx, cy));
    cv::Mat topRight = array(cv::Rect(cx, 0, cx, cy));
    cv::Mat bottomRight = array(cv::Rect(cx, cy, cx, cy));
    cv::Mat bottomLeft = array(cv::Rect(0, cy, cx, cy));
    cv::Mat swap;
    bottomRight.copyTo(swap);
    topLeft.copyTo(bottomRight);
    swap.copyTo(topLeft);
    bottomLeft.copyTo(swap);
    topRight.copyTo(bottomLeft);
    swap.copyTo(topRight);
}

} // namespace kest

void CKestImage::ShiftDFT(void* pSrc, void* pDst)
{
    cv::Mat source = kest::asMat(pSrc);
    cv::Mat destination = kest::asMat(pDst);
    if (source.empty())
        return;
    if (destination.empty() || destination.data == source.data) {
        kest::shiftQuadrants(source);
        return;
    }
    // A separate destination receives the swapped source; the source stays.
    if (destination.size() != source.size() || destination.type() != source.type())
        return;
    source.copyTo(destination);
    kest::shiftQuadrants(destination);
}
