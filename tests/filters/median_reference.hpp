// The switching median filter exactly as its rules read: every window sorted,
// the candidates collected and sorted. The plain version that the fast filter
// must match bit for bit.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>

namespace kest::reference {

// Filters a grey 8-bit matrix in place: each pixel at least 4 from every edge is judged from
// windows of 3, 5, 7 and 9 pixels a side, then the four-pixel frame is overwritten from the
// filtered interior.
inline void switchingMedianFilter(cv::Mat& grey)
{
    // At 5 rows or columns, index 4 and index size - 5 both exist, which the frame fill needs.
    // From 5 to 8 no pixel is filtered, yet the fills below still run and can change the image.
    if (grey.type() != CV_8UC1 || grey.rows < 5 || grey.cols < 5)
        return;
    // Windows read this copy, so pixels already filtered don't influence later ones.
    const cv::Mat copy = grey.clone();
    const int width = grey.cols;
    const int height = grey.rows;
    std::vector<int> window;
    std::vector<int> sorted;
    std::vector<int> candidates;
    for (int y = 4; y <= height - 5; ++y) {
        for (int x = 4; x <= width - 5; ++x) {
            const int g = copy.at<unsigned char>(y, x);
            candidates.clear();
            for (int size = 3; size <= 9; size += 2) {
                const int half = size / 2;
                window.clear();
                for (int wy = y - half; wy <= y + half; ++wy)
                    for (int wx = x - half; wx <= x + half; ++wx)
                        window.push_back(copy.at<unsigned char>(wy, wx));
                sorted = window;
                std::sort(sorted.begin(), sorted.end());
                const int minimum = sorted.front();
                const int maximum = sorted.back();
                // Stops the search only; candidates from a smaller window are kept and still
                // decide the pixel.
                if (minimum < g && g < maximum)
                    break;
                if (candidates.empty()) {
                    const size_t centre = window.size() / 2;
                    for (size_t i = 0; i < window.size(); ++i)
                        if (i != centre && window[i] > minimum && window[i] < maximum)
                            candidates.push_back(window[i]);
                }
            }
            int result = g;
            if (!candidates.empty()) {
                std::sort(candidates.begin(), candidates.end());
                const int a = std::abs(g - candidates.front());
                const int b = std::abs(g - candidates.back());
                // The centre was an extreme of the window that gave the candidates, so the nearer
                // end is its distance to them all. With g = 200 and 100, 101, 102, 103, the
                // distances are 100 and 97, and index 3 / 2 = 1 gives 101.
                if (std::min(a, b) > 2)
                    result = candidates[(candidates.size() - 1) / 2];
            }
            grey.at<unsigned char>(y, x) = static_cast<unsigned char>(result);
        }
    }
    for (int y = 0; y <= 3; ++y)
        for (int x = 4; x <= width - 5; ++x)
            grey.at<unsigned char>(y, x) = grey.at<unsigned char>(4, x);
    for (int y = height - 4; y <= height - 1; ++y)
        for (int x = 4; x <= width - 5; ++x)
            grey.at<unsigned char>(y, x) = grey.at<unsigned char>(height - 5, x);
    // Covers the full height after the rows are filled, so each corner takes the nearest interior
    // corner's value.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x <= 3; ++x)
            grey.at<unsigned char>(y, x) = grey.at<unsigned char>(y, 4);
    for (int y = 0; y < height; ++y)
        for (int x = width - 4; x <= width - 1; ++x)
            grey.at<unsigned char>(y, x) = grey.at<unsigned char>(y, width - 5);
}

} // namespace kest::reference
