// Smoothing filters: the sawtooth removal (a 3 x 3 Gaussian blur) and the
// switching median filter that removes impulse noise.
#pragma once

#include <opencv2/core.hpp>

#include "frame/operation.hpp"

namespace kest {

// The channel counts that the sawtooth removal blurs: 1, 3 and 4, each
// channel on its own.
bool isSawtoothChannelCount(int channels);

// 3 x 3 Gaussian blur in place, kernel (1, 2, 1) / 4 along rows and columns,
// borders replicated, rounded to 8 bits. image is 8-bit; OpenCV blurs in place
// through the matrix header without a copy of its own.
void dispelSawtooth(cv::Mat& image);

// Switching median filter of a one-channel 8-bit image, in place. A pixel that
// is neither the minimum nor the maximum of its 3 x 3 window keeps its value;
// an extreme one looks at ever larger windows (5, 7, 9) while it stays their
// extreme, takes its candidates (the values strictly between the minimum and
// the maximum) from the first window that has any, and becomes their lower
// median when it lies more than 2 levels from every candidate. The four-pixel
// frame is then filled from the nearest filtered row and column. Every window
// is read from the unfiltered image. Images that are not one-channel 8-bit, or
// that have fewer than 5 rows or columns, are left unchanged.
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

// The impulses of a one-channel 8-bit image (rows may have gaps) replaced in
// place: a sample that is the lowest or the highest of its 3 x 3 window and
// lies more than threshold levels from the window's median (more than
// kImpulseLevelMargin for a sample at 0 or 255) takes that median
// (cv::medianBlur's, borders replicated); every other sample keeps its value.
// The windows are read from the unfiltered image. threshold is 0 to 255.
void thresholdedMedianFilter(cv::Mat& grey, int threshold = kImpulseThreshold);

// The sawtooth removal ("smooth") and the switching median filter ("denoise")
// as operations.
Operation smoothOperation();
Operation denoiseOperation();

} // namespace kest
