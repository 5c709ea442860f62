// Smoothing filters: the sawtooth removal (a 3 x 3 Gaussian blur) and the
// switching median filter that removes impulse noise.
//
// Each works at the image's own depth: 8-bit, 16-bit or float samples. Their
// levels are written for 8 bits; at another depth a level c of the 8-bit
// scale is c x 65535 / 255 at 16 bits and c / 255 at float, whose full scale
// is 1.0 (levelAt in frame/levels.hpp), so that the impulse levels 0 and 255
// become 0 and the depth's maximum.
#pragma once

#include <opencv2/core.hpp>

#include "frame/operation.hpp"

namespace kest {

// The channel counts that the sawtooth removal blurs: 1, 3 and 4, each
// channel on its own.
bool isSawtoothChannelCount(int channels);

// The sample depths the filters take: CV_8U, CV_16U and CV_32F.
bool isFilterDepth(int depth);

// A distance of level8 levels of the 8-bit scale between two samples at
// depth, as the filters compare it: levelAt, and at float one rounding of a
// sample at full scale more (FLT_EPSILON), so that float samples an exact
// number of 8-bit levels apart (v / 255, each rounded) are that far apart as
// their 8-bit levels are, not a hair nearer or farther.
double levelDistance(double level8, int depth);

// 3 x 3 Gaussian blur in place, kernel (1, 2, 1) / 4 along rows and columns,
// borders replicated, rounded to the image's depth (float kept as it comes).
// image is 8-bit, 16-bit or float; OpenCV blurs in place through the matrix
// header without a copy of its own.
void dispelSawtooth(cv::Mat& image);

// Switching median filter of a one-channel image, in place. A pixel that
// is neither the minimum nor the maximum of its 3 x 3 window keeps its value;
// an extreme one looks at ever larger windows (5, 7, 9) while it stays their
// extreme, takes its candidates (the values strictly between the minimum and
// the maximum) from the first window that has any, and becomes their lower
// median when it lies more than 2 levels (of the 8-bit scale) from every
// candidate. The four-pixel frame is then filled from the nearest filtered row
// and column. Every window is read from the unfiltered image. Images that are
// not one-channel of a filter depth, or that have fewer than 5 rows or
// columns, are left unchanged.
void switchingMedianFilter(cv::Mat& grey);

// Below this many levels from its 3 x 3 median, an extreme sample of a clean
// photograph is detail: the quality benchmark (docs/quality.md) finds that a
// threshold of 100 changes less than a tenth of a per cent of such a frame's
// samples (60 changed 0.2 % of a night scene's lights), yet removes salt and
// pepper better than a 3 x 3 median; samples at 0 and 255 are taken at
// kImpulseLevelMargin whatever the threshold.
constexpr int kImpulseThreshold = 100;
// A sample at 0 or 255 is replaced when it lies more than this from its
// window's median, whatever the threshold: pepper on a dark area and salt on
// a bright one lie nearer their median than any threshold that spares detail.
constexpr int kImpulseLevelMargin = 16;

// The impulses of a one-channel image of a filter depth (rows may have gaps)
// replaced in place: a sample that is the lowest or the highest of its 3 x 3
// window and lies more than threshold levels from the window's median (more
// than kImpulseLevelMargin for a sample at 0 or 255, the depth's maximum)
// takes that median (cv::medianBlur's, borders replicated); every other
// sample keeps its value. The windows are read from the unfiltered image.
// threshold is 0 to 255, levels of the 8-bit scale.
void thresholdedMedianFilter(cv::Mat& grey, int threshold = kImpulseThreshold);

// The sawtooth removal ("smooth") and the switching median filter ("denoise")
// as operations.
Operation smoothOperation();
Operation denoiseOperation();

} // namespace kest
