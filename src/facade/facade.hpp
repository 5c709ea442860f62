// What only the methods of CKestImage need: OpenCV C headers as matrices, and
// the statistics and colour means the object keeps between calls. The pure
// functions never see the class; only the files of src/facade/, which define
// its methods, include this header.
#pragma once

#include <opencv2/core.hpp>

#include "KestImage.h"
#include "balance/balance.hpp"

namespace kest {

// An OpenCV C image or matrix header as a matrix sharing its data; an empty
// matrix for a null pointer.
cv::Mat asMat(const void* array);

// The whole of an OpenCV C image of one channel of 32-bit floats as a matrix
// sharing its data, whatever region of interest is set on it; an empty matrix
// for a null pointer or any other image.
cv::Mat wholeFloatImage(IplImage* image);

// What the methods keep in the object between calls: the Otsu statistics and
// the colour means (the four-component form includes the fourth component).
OtsuStats keptOtsuStats(const CKestImage& image);
void keepOtsuStats(CKestImage& image, const OtsuStats& stats);
cv::Scalar keptColourMeans(const CKestImage& image);
void keepColourMeans(CKestImage& image, const ColourMeans& means);
void keepColourMeans(CKestImage& image, const cv::Scalar& means);

} // namespace kest
