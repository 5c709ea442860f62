// Illumination repair: objects painted over with the smoothed background mean
// of their 16 x 16 block.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"

namespace kest {

void fillEmptyCells(cv::Mat& grid, unsigned char fill)
{
    CV_Assert(grid.type() == CV_8UC1);
    // Every cell looks at its neighbours as they were before the fill, so
    // the rows are filled from a copy.
    const cv::Mat before = grid.clone();
    const int last = grid.cols - 1;
    for (int r = 0; r < grid.rows; ++r) {
        const unsigned char* here = before.ptr(r);
        const unsigned char* below = r + 1 < grid.rows ? before.ptr(r + 1) : nullptr;
        unsigned char* cells = grid.ptr(r);
        for (int c = 0; c <= last; ++c) {
            if (here[c] != 0)
                continue;
            int value = 0;
            if (below) {
                if (c < last && here[c + 1] != 0)
                    value = here[c + 1];
                if (below[c] != 0)
                    value = (value + below[c]) / 2;
            }
            cells[c] = static_cast<unsigned char>(value != 0 ? value : fill);
        }
    }
}

bool isPlaneWithMask(const cv::Mat& mask, const cv::Mat& plane)
{
    return mask.type() == CV_8UC1 && plane.type() == CV_8UC1 && mask.size() == plane.size();
}

void repairIllumination(const cv::Mat& mask, cv::Mat& plane, unsigned char fill)
{
    CV_Assert(isPlaneWithMask(mask, plane));
    constexpr int kBlock = 16;
    const int columns = plane.cols / kBlock;
    const int rows = plane.rows / kBlock;
    if (columns == 0 || rows == 0)
        return;

    // Block means over the background (mask not 0), one row of blocks at a
    // time so that the plane is read row by row.
    cv::Mat grid(rows, columns, CV_8UC1);
    std::vector<int64_t> sums(columns);
    std::vector<int64_t> counts(columns);
    for (int r = 0; r < rows; ++r) {
        std::fill(sums.begin(), sums.end(), 0);
        std::fill(counts.begin(), counts.end(), 0);
        for (int y = r * kBlock; y < (r + 1) * kBlock; ++y) {
            const unsigned char* m = mask.ptr(y);
            const unsigned char* p = plane.ptr(y);
            for (int x = 0; x < columns * kBlock; ++x) {
                if (m[x] != 0) {
                    sums[x / kBlock] += p[x];
                    ++counts[x / kBlock];
                }
            }
        }
        unsigned char* cells = grid.ptr(r);
        for (int c = 0; c < columns; ++c)
            cells[c] = static_cast<unsigned char>(counts[c] ? sums[c] / counts[c] : 0);
    }

    fillEmptyCells(grid, fill);
    cv::Mat median;
    cv::medianBlur(grid, median, 3);
    cv::GaussianBlur(median, grid, {3, 3}, 0, 0, cv::BORDER_REPLICATE);

    for (int y = 0; y < rows * kBlock; ++y) {
        const unsigned char* m = mask.ptr(y);
        unsigned char* p = plane.ptr(y);
        const unsigned char* cells = grid.ptr(y / kBlock);
        for (int x = 0; x < columns * kBlock; ++x) {
            if (m[x] == 0)
                p[x] = cells[x / kBlock];
        }
    }
    cv::Mat painted = plane.clone();
    cv::GaussianBlur(painted, plane, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
}

} // namespace kest
