// The quadrant swap that moves a spectrum's zero frequency to the centre.
#include "flatfield/flatfield.hpp"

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
