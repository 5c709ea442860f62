// The light under a frame read from its slow gradients: a second estimate
// beside the surface through the brightest part of each region, for scenes
// whose own regions differ in brightness (a bright sky over a dark coat),
// where that surface follows the scene.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <opencv2/core.hpp>

namespace kest {

// The logarithm of a frame's light as a polynomial of degree 3 in x and y,
// read from its slow gradients.
struct GradientFit {
    std::array<double, 9> coefficients{}; // of x^i y^j, 0 < i + j <= 3 (see gradient_light.cpp)
    int rows = 0, cols = 0;               // the frame's size
};

// The fit for an 8-bit, 16-bit or float frame of one or three channels, at
// least 16 x 16, whose samples stand on `dark` (in the frame's units, taken
// off first): the frame reduced by area to 128 samples along its longer side (by whole
// blocks first) and taken to grey (OpenCV's conversion); its logarithm (samples below 1 level of the
// 8-bit scale counted as 1), blurred with a Gaussian of sigma 1; the central
// differences along x and y where the five samples are above 6 and below
// 250 levels; the polynomial fitted to them as the logarithm's derivatives
// by least squares, reweighted 6 times with Tukey's biweight at 4.685 times
// the residuals' scaled median absolute deviation (an edge between regions
// is a large gradient, and counts for nothing). The light varies slowly
// everywhere, the scene changes at edges: what the gradients between the
// edges agree on is the light. Nothing when fewer than 64 gradients are
// usable.
std::optional<GradientFit> fitGradientLight(const cv::Mat& image, double dark = 0);

// The fitted light at every pixel of the frame, CV_32F, its brightest value
// about 1: computed at the centres of blocks of 4 x 4 pixels, bilinearly
// resized to the frame (cv::resize).
cv::Mat gradientLightFrame(const GradientFit& fit);

// fitGradientLight, then gradientLightFrame; empty when nothing was fitted.
cv::Mat gradientLight(const cv::Mat& image, double dark = 0);

// The spread of a light: the standard deviation of its logarithm over a
// lattice of about 64 samples along the frame's longer side (every step-th
// pixel from step / 2, step = max(1, longer side / 64)). Of two estimates of
// one frame's light, the flatter asks the smaller correction.
double lightSpread(const cv::Mat& light);
double lightSpread(const GradientFit& fit);
// The spread of logarithms on that lattice, given row by row: rowLogs(y, x)
// is the logarithm of the light at pixel (x, y).
template <typename RowLogs> double latticeSpread(int rows, int cols, const RowLogs& logAt)
{
    const int step = std::max(1, std::max(rows, cols) / 64);
    double sum = 0, squares = 0;
    int count = 0;
    for (int y = step / 2; y < rows; y += step)
        for (int x = step / 2; x < cols; x += step) {
            const double l = logAt(y, x);
            sum += l;
            squares += l * l;
            ++count;
        }
    const double mean = sum / count;
    return std::sqrt(std::max(0.0, squares / count - mean * mean));
}

} // namespace kest
