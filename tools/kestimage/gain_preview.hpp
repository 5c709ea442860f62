// The preview picture of a gain map, which calibrate and apply-gain write for
// people to look at.
#pragma once
#include <opencv2/core.hpp>

namespace kestimage {

// A picture of a map for people: the map in false colour with a colour bar
// and its minimum and maximum, and the gain along the centre row and the
// centre column, one line per channel. 8-bit colour.
cv::Mat gainMapPreview(const cv::Mat& gain);

} // namespace kestimage
