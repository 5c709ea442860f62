// Thresholding and white balance: the iterated Otsu threshold, the
// bright-region mask and the automatic white-balance estimate.
#pragma once

#include <optional>

#include <opencv2/core.hpp>

namespace kest {

// What OTSU leaves behind: the whole image's mean, and the class means of the
// split that gave the last threshold found (unchanged when none is found).
struct OtsuStats {
    float mean;
    float lowMean;
    float highMean;
};

// Iterated Otsu threshold of a one-channel 8-bit image; 1 when no pass
// finds a split.
int otsuThreshold(const cv::Mat& gray, int passes, OtsuStats& stats);

// Binary erosion with a (2 halfWidth + 1) x (2 halfHeight + 1) window: dst is
// 255 where the whole window of src is non-zero, 0 elsewhere and near the edges.
void erodeRect(const cv::Mat& src, cv::Mat& dst, int halfWidth, int halfHeight);

// Average half-length of the bright runs along rows (or columns).
int longestLight(const cv::Mat& mask, bool horizontal);

// White-balance gains in 1/64 (64 is unity).
struct Gains {
    unsigned char red;
    unsigned char green;
    unsigned char blue;
};

// Mean levels of the bright regions, each a whole number of at least 1.
struct ColourMeans {
    double blue;
    double green;
    double red;
};

struct Balance {
    Gains gains;
    ColourMeans means;
};

// Gains and means from the qualifying pixels of colour under mask; nothing
// when no pixel qualifies.
std::optional<Balance> colourTemperature(const cv::Mat& colour, const cv::Mat& mask);

// The automatic white-balance estimate of a three-channel 8-bit image (read
// only). stats receives the Otsu statistics of its grey image, even when no
// balance can be estimated.
std::optional<Balance> whiteBalance(const cv::Mat& image, OtsuStats& stats);

// Applies gains in place: each level v becomes min(255, floor(v * gain / 64)).
void applyGains(cv::Mat& colour, const Gains& gains);

}  // namespace kest
