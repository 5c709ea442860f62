// Light fitting: objects painted over with background, coarse to fine, each
// level's smoothed block value the fallback of the level below.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "flatfield/flatfield.hpp"
#include "frame/frame.hpp"

namespace kest {

namespace {

bool liesInside(const cv::Rect& area, const cv::Size& size)
{
    return area.x >= 0 && area.y >= 0 && static_cast<int64_t>(area.x) + area.width <= size.width &&
           static_cast<int64_t>(area.y) + area.height <= size.height;
}

}  // namespace

void fitLight(const cv::Mat& mask, cv::Mat& plane, int level, unsigned char fill, cv::Rect area)
{
    CV_Assert(mask.type() == CV_8UC1 && plane.type() == CV_8UC1 && mask.size() == plane.size());
    constexpr int kCells = 16;
    if (area.width < kCells || area.height < kCells || !liesInside(area, plane.size()))
        return;
    const int blockWidth = area.width / kCells;
    const int blockHeight = area.height / kCells;
    const int columns = area.width / blockWidth;
    const int rows = area.height / blockHeight;

    // Block means over the background (mask below the level), one row of
    // blocks at a time so that the plane is read row by row.
    cv::Mat grid(rows, columns, CV_8UC1);
    std::vector<int64_t> sums(columns);
    std::vector<int64_t> counts(columns);
    for (int r = 0; r < rows; ++r) {
        std::fill(sums.begin(), sums.end(), 0);
        std::fill(counts.begin(), counts.end(), 0);
        for (int y = area.y + r * blockHeight; y < area.y + (r + 1) * blockHeight; ++y) {
            const unsigned char* m = mask.ptr(y) + area.x;
            const unsigned char* p = plane.ptr(y) + area.x;
            for (int c = 0, x = 0; c < columns; ++c) {
                int64_t sum = 0;
                int64_t count = 0;
                for (const int end = x + blockWidth; x < end; ++x) {
                    if (m[x] < level) {
                        sum += p[x];
                        ++count;
                    }
                }
                sums[c] += sum;
                counts[c] += count;
            }
        }
        unsigned char* cells = grid.ptr(r);
        for (int c = 0; c < columns; ++c)
            cells[c] = static_cast<unsigned char>(counts[c] ? sums[c] / counts[c] : 0);
    }

    fillEmptyCells(grid, fill);
    cv::Mat smoothed;
    cv::medianBlur(grid, smoothed, 3);
    for (int pass = 0; pass < 4; ++pass) {
        cv::GaussianBlur(smoothed, grid, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
        std::swap(smoothed, grid);
    }

    if (blockWidth > kCells && blockHeight > kCells) {
        // The blocks do not overlap and each call keeps to its own, so the
        // order of the calls does not matter.
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                fitLight(mask, plane, level, smoothed.at<unsigned char>(r, c),
                         {area.x + c * blockWidth, area.y + r * blockHeight, blockWidth, blockHeight});
            }
        }
        return;
    }

    for (int y = 0; y < rows * blockHeight; ++y) {
        const unsigned char* m = mask.ptr(area.y + y) + area.x;
        unsigned char* p = plane.ptr(area.y + y) + area.x;
        const unsigned char* cells = smoothed.ptr(y / blockHeight);
        for (int c = 0, x = 0; c < columns; ++c) {
            for (const int end = x + blockWidth; x < end; ++x) {
                if (m[x] > level)
                    p[x] = cells[c];
            }
        }
    }
}

}  // namespace kest

void CKestImage::LightFitting(IplImage* pMask, IplImage* pPlane, int nLevel, unsigned char byFill,
                              CvRect rcArea)
{
    const cv::Mat mask = kest::asMat(pMask);
    cv::Mat plane = kest::asMat(pPlane);
    if (mask.type() != CV_8UC1 || plane.type() != CV_8UC1 || mask.size() != plane.size())
        return;
    kest::fitLight(mask, plane, nLevel, byFill, {rcArea.x, rcArea.y, rcArea.width, rcArea.height});
}
