// The light under a frame read from its slow gradients: a second estimate
// beside the surface through the brightest part of each region, for scenes
// whose own regions differ in brightness (a bright sky over a dark coat),
// where that surface follows the scene.
#pragma once

#include <opencv2/core.hpp>

namespace kest {

// The light under an 8-bit, 16-bit or float frame of one or three channels,
// at least 16 x 16, as a CV_32F plane of the frame's size whose brightest
// value is 1: the frame's grey (OpenCV's conversion) reduced by area to 256
// samples along its longer side; its logarithm (samples below 1 level of the
// 8-bit scale counted as 1), blurred with a Gaussian of sigma 1; the central
// differences along x and y where the five samples are above 6 and below
// 250 levels; a polynomial of degree 3 in x and y fitted to them as the
// logarithm's derivatives by least squares, reweighted 6 times with Tukey's
// biweight at 4.685 times the residuals' scaled median absolute deviation
// (an edge between regions is a large gradient, and counts for nothing); its
// exponential evaluated at every pixel centre. The light varies slowly
// everywhere, the scene changes at edges: what the gradients between the
// edges agree on is the light. Empty when fewer than 64 gradients are usable.
cv::Mat gradientLight(const cv::Mat& image);

// The spread of a light: the standard deviation of its logarithm over a
// lattice of about 64 samples along the frame's longer side. Of two
// estimates of one frame's light, the flatter asks the smaller correction.
double lightSpread(const cv::Mat& light);

} // namespace kest
