// A frame's colour channels apart from its alpha, and the 8-bit view on which
// a gain map of a deeper frame is measured.
#include <opencv2/imgproc.hpp>

#include "calibration/calibration.hpp"
#include "frame/levels.hpp"

namespace kest {

ColourChannels colourChannels(const cv::Mat& pixels)
{
    CV_Assert(isCalibrationFrame(pixels));
    ColourChannels split;
    if (pixels.channels() != 4) {
        split.colour = pixels;
        return split;
    }
    std::vector<cv::Mat> planes;
    cv::split(pixels, planes);
    split.alpha = planes.back();
    planes.pop_back();
    cv::merge(planes, split.colour);
    return split;
}

cv::Mat gainMeasurementView(const cv::Mat& colour, double& scale)
{
    CV_Assert((colour.depth() == CV_8U || colour.depth() == CV_16U || colour.depth() == CV_32F) &&
              (colour.channels() == 1 || colour.channels() == 3));
    double low = 0, high = 0;
    cv::minMaxLoc(colour.reshape(1), &low, &high);
    if (high <= 0)
        return cv::Mat();
    // The bits the frame uses (a 12-bit camera's frames stay below 4096): its
    // 8-bit view keeps the headroom an 8-bit frame of the same exposure has,
    // which the white balance needs below its clip level.
    scale = 255.0 / usedFullScale(colour.depth(), high);
    cv::Mat measured;
    colour.convertTo(measured, CV_8U, scale);
    if (measured.channels() == 1)
        cv::cvtColor(measured, measured, cv::COLOR_GRAY2BGR);
    return measured;
}

} // namespace kest
