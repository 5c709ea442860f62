// Calibration: master frames from several exposures, dark subtraction, and
// the two-point gain map at a frame's full depth, made and applied.
//
// Frames are 8- or 16-bit unsigned or float with 1, 3 or 4 channels. A gain
// map holds one float gain per colour sample: CV_32FC1 for grey frames,
// CV_32FC3 for colour ones, with or without alpha (alpha takes no gain).
//
// Depths: every function works at the frame's own. 8- and 16-bit results are
// rounded half to even and saturate at 0 and at 255 or 65535; float results
// are not rounded, and not clipped at the top (a float frame's full scale is
// 1.0, and values above it are kept). Where a rule names one level of an
// integer frame (the divisor of a zero sample), a float frame takes 1 / 65535,
// the finest step of a 16-bit one.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "frame/operation.hpp"

namespace kest {

// A frame these functions take: not empty, 8- or 16-bit unsigned or float
// samples, 1, 3 or 4 channels.
bool isCalibrationFrame(const cv::Mat& frame);

// Frames to combine: at least one, each a calibration frame, all of the same
// size and type.
bool isFrameStack(const std::vector<cv::Mat>& frames);

// A dark frame for a frame: the frame's own size and type.
bool isDarkFor(const cv::Mat& frame, const cv::Mat& dark);

// The channels of a frame's gain map: alpha takes none.
int gainChannels(int frameChannels);

// A gain map for a frame: CV_32FC(gainChannels) of the frame's size.
bool isGainMapFor(const cv::Mat& frame, const cv::Mat& gain);

// Every gain of a float map finite and above 0: a map that a frame can be
// corrected with (NaN, infinite, zero and negative gains destroy samples).
bool hasUsableGains(const cv::Mat& gain);

// The sample-wise mean of a stack of frames, of their size and type: the exact
// sum divided by the count in double, rounded half to even (float: the double
// sum divided by the count, to the nearest float).
cv::Mat averageFrames(const std::vector<cv::Mat>& frames);

// The sample-wise median of a stack of frames, of their size and type. For an
// even count it is the mean of the two middle values, rounded half to even
// (float: to the nearest float).
// Worked one row at a time, so memory beyond the result stays one row of
// samples per frame.
cv::Mat medianFrames(const std::vector<cv::Mat>& frames);

// frame - dark, sample by sample, clamped at 0, in place, at every depth.
// Alpha too.
void subtractDark(cv::Mat& frame, const cv::Mat& dark);

// The two-point gain map of a flat frame at its full depth: each sample's gain
// is its channel's mean over the frame (cv::mean) divided by the sample, in
// double and rounded to float; a sample of 0 divides as 1 but counts as 0 in
// the mean (float: a sample below 1 / 65535, or not a number, divides as
// 1 / 65535). CV_32FC(gainChannels) of the frame's size; for 8-bit colour it is
// twoPointGains' map.
cv::Mat twoPointGainMap(const cv::Mat& flat);

// Corrects a frame in place: each colour sample becomes (sample - dark sample,
// clamped at 0) x gain, the product taken in float, rounded half to even
// (cvRound) and saturated to the frame's depth; a float frame keeps the float
// product. Alpha is left as it is. The
// dark frame is optional (empty: none).
void applyGainMap(cv::Mat& frame, const cv::Mat& gain, const cv::Mat& dark = cv::Mat());

// A frame's colour channels (1 or 3) and its alpha channel set aside (empty
// when it has none), for a frame that passes isCalibrationFrame.
struct ColourChannels {
    cv::Mat colour;
    cv::Mat alpha;
};
ColourChannels colourChannels(const cv::Mat& pixels);

// The colour channels of a frame (1 or 3, 8 or 16 bits or float) as the 8-bit
// colour frame a gain map is measured on: 16-bit samples scaled by the bits
// the frame uses (v x 255 / (2^k - 1), the smallest such full scale at or
// above its brightest sample), which keeps the ratios between samples that
// gains are made of; float samples by v x 255 / f, f the smallest of 1, 2,
// 4, ... at or above the brightest; grey expanded to colour. `scale` receives the factor from the
// frame's units to the 8-bit ones. Empty for a black frame, which has no
// illumination to measure.
cv::Mat gainMeasurementView(const cv::Mat& colour, double& scale);

// The gain map's application as an operation ("apply_gain"), with the map
// (and a dark frame) as the resources "gain" and "dark".
Operation applyGainOperation();

} // namespace kest
