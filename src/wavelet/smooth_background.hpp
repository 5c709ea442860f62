// The smooth-surface background correction: the light under a frame estimated
// as a smooth surface through the brightest part of each cell of a grid, fitted
// robustly so that objects do not pull it, and divided out of every channel
// alike (hue and saturation kept, black kept black).
#pragma once

#include <opencv2/core.hpp>

#include "frame/operation.hpp"

namespace kest {

struct SmoothBackgroundOptions {
    // The level the background takes where the light is corrected, in the
    // frame's own units (0 to 255 at 8 bits, to 65535 at 16, to 1 in float);
    // negative: the fitted light's 90th percentile over the cells it was
    // fitted through, so the well-lit background keeps its brightness and the
    // rest is lifted to it; at 8 and 16 bits lowered, all gains alike, until
    // at most 0.5 % of the samples below white would be driven to white (read
    // on a lattice of about 2^20 pixels).
    double background = -1;
    // The largest gain put on any pixel.
    double maxGain = 8;
    // Whether a dark floor is found and kept where it is; without, the light
    // is a pure factor (a flat field's gain map).
    bool darkFloor = true;
    // Whether correctSmoothBackground returns the light it divided by (a
    // frame of floats); without, each row of it is computed as it is needed
    // and the result's light is empty.
    bool keepLight = true;
    // Whether the light read from the frame's slow gradients above the dark
    // floor (fitGradientLight) is taken instead of the surface where the
    // surface is twice as spread (lightSpread: the scene pulls it), brought
    // to the surface's level (their 90th percentiles over the frame alike)
    // and lowered alike against clipping as the surface's is.
    bool flatterLight = false;
};

// What the estimate found.
struct SmoothBackground {
    cv::Mat light;      // CV_32F, the frame's size: the fitted light, dark floor taken off
    double dark = 0;    // the dark floor: the level that stays where it is
    double level = 0;   // the level the light is divided to
    double lowGain = 1; // the smallest and largest gains put on the frame
    double highGain = 1;
    int cellsUsed = 0; // the cells the surface was fitted through
    // The scaled median absolute deviation of the cells' logarithms from the
    // surface: how far the scene's own shading strays from a smooth light.
    double spread = 0;
    bool fromGradients = false; // the light is the gradients' (options.flatterLight)
};

// Estimates the light under an 8-bit, 16-bit or float frame of one or three
// channels, at least 16 x 16: the brightness (the mean of the channels) on a
// grid of about 32 cells along the longer side (at least 4 along each), read
// on a lattice of at most 4096 samples a cell; in each cell the 99th
// percentile of the brightness; the dark floor (the 0.5th percentile of the
// samples, or 0 when that is above a tenth of the range: a scene's darkest
// part, not an offset) taken off; a polynomial surface of degree 2 (0 with
// fewer than 12 cells) fitted to the logarithms of the cells more than 2 % of
// the range above the floor, by least squares reweighted 12 times with
// Tukey's biweight at 4.685 times the residuals' scaled median absolute
// deviation; then once more on the cells' percentiles of the brightness
// divided by that surface (times the surface at their centres), so that the
// light's slope within a cell does not lift its level; the surface,
// evaluated at every pixel centre, kept at or above level / maxGain. Empty
// light when no cell is usable.
SmoothBackground estimateSmoothBackground(const cv::Mat& image, const SmoothBackgroundOptions& options = {});

// Corrects the frame in place by its estimated light: every sample
// dark + (sample - dark) x level / light, rounded and saturated to the depth.
// The estimate (its light empty unless options.keepLight); the frame
// unchanged when no cell is usable (cellsUsed 0).
SmoothBackground correctSmoothBackground(cv::Mat& image, const SmoothBackgroundOptions& options = {});

// The background operation's surface method: the frame corrected by
// correctSmoothBackground, its background option (0 to 255, or mean for the
// fitted light's 90th percentile) scaled to the frame's depth, gains at most 8;
// the record gives the gain range, and the dark floor and the background's
// level in the frame's units.
Report smoothBackgroundFrame(OperationFrame& frame, const OptionValues& values);

} // namespace kest
