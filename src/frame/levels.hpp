// Levels of the 8-bit scale at other sample depths.
//
// The algorithms' fixed levels (thresholds, clips, the extremes of impulse
// noise) are written for 8-bit samples. At another depth a level c of the
// 8-bit scale is c x 65535 / 255 at 16 bits and c / 255 at float, whose full
// scale is 1.0: 255 becomes the depth's maximum, 0 stays 0, and a frame whose
// 16-bit samples are v x 257 meets every level where its 8-bit v did.
#pragma once

#include <cmath>

#include <opencv2/core.hpp>

namespace kest {

// The level `level8` of the 8-bit scale at `depth` (CV_8U, CV_16U or CV_32F).
inline double levelAt(double level8, int depth)
{
    CV_Assert(depth == CV_8U || depth == CV_16U || depth == CV_32F);
    if (depth == CV_16U)
        return level8 * 65535.0 / 255.0;
    if (depth == CV_32F)
        return level8 / 255.0;
    return level8;
}

// The full scale of the bits a frame uses, given its brightest sample: 255
// at 8 bits; at 16 bits the smallest 2^k - 1, 255 or more, at or above it (a
// 12-bit camera's frames stay below 4096); in float the smallest power of
// two, 1.0 or more, at or above it.
inline double usedFullScale(int depth, double brightest)
{
    if (depth == CV_8U)
        return 255;
    double full = depth == CV_32F ? 1 : 255;
    while (full < brightest)
        full = depth == CV_32F ? full * 2 : full * 2 + 1;
    return full;
}

// The 8-bit view of a frame on which a measurement that gives ratios (white
// balance gains, a flat-field map) is made, and the factor from the frame's
// units to the view's: an 8-bit frame itself (factor 1); a 16-bit one over
// the bits it uses (the smallest 2^k - 1, 255 or more, at or above its
// brightest sample: a 12-bit camera's frames stay below 4096); a float one
// over the smallest power of two, 1.0 or more, at or above its brightest.
// The view is rounded and saturated. Empty for a frame without light (its
// brightest sample 0 or below, or not finite).
inline cv::Mat measurementView(const cv::Mat& frame, double& scale)
{
    CV_Assert(frame.depth() == CV_8U || frame.depth() == CV_16U || frame.depth() == CV_32F);
    scale = 1;
    if (frame.depth() == CV_8U)
        return frame;
    double low = 0, high = 0;
    cv::minMaxLoc(frame.reshape(1), &low, &high);
    if (!(high > 0) || !std::isfinite(high))
        return cv::Mat();
    scale = 255.0 / usedFullScale(frame.depth(), high);
    cv::Mat view;
    frame.convertTo(view, CV_8U, scale);
    return view;
}

} // namespace kest
