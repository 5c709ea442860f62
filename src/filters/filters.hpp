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

// The sawtooth removal ("smooth") and the switching median filter ("denoise")
// as operations.
Operation smoothOperation();
Operation denoiseOperation();

} // namespace kest
