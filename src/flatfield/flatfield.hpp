// Flat fielding: the frequency-domain gain map and its steps, the two-point
// gain map from a flat reference frame, and the power-spectrum display.
#pragma once

#include <opencv2/core.hpp>

namespace kest {

// ---- Frequency-domain flat fielding ----

// ---- Two-point flat fielding and the spectrum display ----

// Gain map of a flat reference frame (8-bit, three channels, read only): the
// gain of a sample is its channel's mean over the frame divided by the sample,
// in double precision and rounded to float, a sample of 0 dividing as 1 (it
// still counts as 0 in the mean). gains becomes CV_32FC3 of the frame's size;
// a matrix that already is is written in place.
void twoPointGains(const cv::Mat& reference, cv::Mat& gains);

// Swaps the quadrants of array in place, top left with bottom right and top
// right with bottom left, moving a spectrum's zero frequency to the centre.
// An odd width leaves the last column in place, an odd height the last row;
// for even sizes the swap is its own inverse.
void shiftQuadrants(cv::Mat& array);

// The display image of a spectrum (CV_64FC2, read only): ln(1 + magnitude)
// with the quadrants swapped, scaled by 1 / (max - min) and offset by
// -min / (11 - min). All zeros, one channel of doubles like the image, when
// the log-magnitude is uniform or its minimum is exactly 11.
cv::Mat powerSpectrumImage(const cv::Mat& spectrum);

// The window of the display with the given index: "src" for even ones, "dst"
// for odd ones.
const char* spectrumWindowName(int displayIndex);

// Shows the display image of spectrum in the window of the process's next
// display (the first goes to "src") and returns that window's name. The
// windows stay open.
const char* showPowerSpectrum(const cv::Mat& spectrum);

}  // namespace kest
