// The flat field's surface method (see smooth_flat_field.cpp).
#pragma once

#include <opencv2/core.hpp>

#include "frame/operation.hpp"

namespace kest {

// The spread (the scaled median absolute deviation of the cells' logarithms
// from the fitted light) above which the scene's own shading is too strong
// for one frame to tell it from the light.
constexpr double kSceneSpread = 0.15;

// The single-frame map of the surface method.
struct SmoothFlatField {
    cv::Mat gain;       // CV_32F, the frame's size: level / light, at most the cap; empty: black
    double level = 0;   // the level the light is divided to, in the frame's units
    double lowGain = 1; // the smallest and largest gains
    double highGain = 1;
    double spread = 0;          // the background's spread of the cells about its surface
    bool fromGradients = false; // the light from the gradients, not the bright regions
};

// The light of an 8-bit, 16-bit or float frame of one or three channels, at
// least 16 x 16: the background correction's estimate without a dark floor
// (estimateSmoothBackground), the flatter of its surface through the bright
// regions and the light read from the frame's slow gradients
// (SmoothBackgroundOptions::flatterLight), divided to its level. Gains at
// most maxGain.
SmoothFlatField estimateSmoothFlatField(const cv::Mat& image, double maxGain);

// The flatfield operation's surface method: estimateSmoothFlatField's map,
// gains at most max_gain, one gain map for all three channels, applied to the
// frame (a 16-bit file at its own depth); the record gives the gain range,
// the targets (the level, in the file's units), the spread and which light
// was taken, with a warning above kSceneSpread.
Report smoothFlatFieldFrame(OperationFrame& frame, const OptionValues& values);

} // namespace kest
