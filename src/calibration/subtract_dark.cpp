// Dark subtraction: what the sensor records without light, taken away.
#include "calibration/calibration.hpp"

namespace kest {

void subtractDark(cv::Mat& frame, const cv::Mat& dark)
{
    CV_Assert(isCalibrationFrame(frame) && isDarkFor(frame, dark));
    // Unsigned samples: OpenCV saturates the difference at 0.
    cv::subtract(frame, dark, frame);
    // Float ones go below it: clamped as the others are.
    if (frame.depth() == CV_32F)
        cv::max(frame, 0.0, frame);
}

} // namespace kest
