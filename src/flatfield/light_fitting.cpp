// Light fitting: objects painted over with background, coarse to fine, each
// level's smoothed block value the fallback of the level below.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"
#include "frame/parallel.hpp"

namespace kest {

namespace {

constexpr int kCells = 16;

bool liesInside(const cv::Rect& area, const cv::Size& size)
{
    return area.x >= 0 && area.y >= 0 && static_cast<int64_t>(area.x) + area.width <= size.width &&
           static_cast<int64_t>(area.y) + area.height <= size.height;
}

// One rectangle of a level and the fill value of its empty cells.
struct Area {
    cv::Rect rect;
    unsigned char fill;
};

// The cell means of one area: over each block, the plane's levels where the
// mask is below the level. The rows of a band of blocks are summed column by
// column first, without branches, then each block's columns are added up.
void blockMeans(const cv::Mat& mask, const cv::Mat& plane, int level, const cv::Rect& rect, cv::Size block,
                cv::Mat& grid, std::vector<int64_t>& sums, std::vector<int64_t>& counts)
{
    const int width = grid.cols * block.width;
    for (int r = 0; r < grid.rows; ++r) {
        std::fill(sums.begin(), sums.begin() + width, 0);
        std::fill(counts.begin(), counts.begin() + width, 0);
        for (int y = rect.y + r * block.height; y < rect.y + (r + 1) * block.height; ++y) {
            const unsigned char* m = mask.ptr(y) + rect.x;
            const unsigned char* p = plane.ptr(y) + rect.x;
            for (int x = 0; x < width; ++x) {
                const int background = m[x] < level;
                sums[x] += background * p[x];
                counts[x] += background;
            }
        }
        unsigned char* cells = grid.ptr(r);
        for (int c = 0, x = 0; c < grid.cols; ++c) {
            int64_t sum = 0;
            int64_t count = 0;
            for (const int end = x + block.width; x < end; ++x) {
                sum += sums[x];
                count += counts[x];
            }
            cells[c] = static_cast<unsigned char>(count ? sum / count : 0);
        }
    }
}

// Each grid sits in a tile with a one-cell frame holding copies of its edge
// cells, so that one filter call over all tiles gives every grid the result
// of filtering it alone with replicated borders. The tiles stand side by
// side: OpenCV's filters run fastest along long rows.
void replicateFrames(cv::Mat& tiles, int count, cv::Size grid)
{
    const int tileColumns = grid.width + 2;
    tiles.row(1).copyTo(tiles.row(0));
    tiles.row(grid.height).copyTo(tiles.row(grid.height + 1));
    for (int y = 0; y < tiles.rows; ++y) {
        unsigned char* row = tiles.ptr(y);
        for (int t = 0; t < count; ++t, row += tileColumns) {
            row[0] = row[1];
            row[grid.width + 1] = row[grid.width];
        }
    }
}

// The smoothing of every grid of a level at once: a 3 x 3 median, then four
// 3 x 3 Gaussian passes, the frames refreshed before each. The result is left
// in smoothed.
void smoothGrids(cv::Mat& tiles, cv::Mat& smoothed, int count, cv::Size grid)
{
    replicateFrames(tiles, count, grid);
    cv::medianBlur(tiles, smoothed, 3);
    for (int pass = 0; pass < 4; ++pass) {
        replicateFrames(smoothed, count, grid);
        cv::GaussianBlur(smoothed, tiles, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
        std::swap(smoothed, tiles);
    }
}

// At the finest level: the objects (mask above the level) of the blocks of
// row r of an area take their block's smoothed value.
void paintObjects(const cv::Mat& mask, cv::Mat& plane, int level, const cv::Rect& rect, int r, cv::Size block,
                  int columns, const unsigned char* cells)
{
    for (int y = rect.y + r * block.height; y < rect.y + (r + 1) * block.height; ++y) {
        const unsigned char* m = mask.ptr(y) + rect.x;
        unsigned char* p = plane.ptr(y) + rect.x;
        for (int c = 0, x = 0; c < columns; ++c) {
            for (const int end = x + block.width; x < end; ++x)
                p[x] = m[x] > level ? cells[c] : p[x];
        }
    }
}

} // namespace

void fitLight(const cv::Mat& mask, cv::Mat& plane, int level, unsigned char fill, cv::Rect area)
{
    CV_Assert(isPlaneWithMask(mask, plane));
    if (area.width < kCells || area.height < kCells || !liesInside(area, plane.size()))
        return;

    // The blocks of a level do not overlap and each keeps to its own pixels,
    // so the levels can be worked one after the other, every area of a level
    // at once: the small grids are smoothed together instead of one call each.
    // All areas of a level have the same size.
    std::vector<Area> areas{{area, fill}};
    std::vector<Area> finer;
    cv::Mat tiles;
    cv::Mat smoothed;
    while (!areas.empty()) {
        const cv::Size size = areas.front().rect.size();
        const cv::Size block(size.width / kCells, size.height / kCells);
        const cv::Size grid(size.width / block.width, size.height / block.height);
        const int tileColumns = grid.width + 2;
        const int count = static_cast<int>(areas.size());

        tiles.create(grid.height + 2, tileColumns * count, CV_8UC1);
        // Each area reads its own pixels and writes its own tile: the areas
        // of a level go to the pool, sums and counts a piece of their own.
        const int64_t work = static_cast<int64_t>(size.area()) * count * 2;
        parallelFor(count, work, [&](int first, int end) {
            std::vector<int64_t> sums(static_cast<size_t>(grid.width) * block.width);
            std::vector<int64_t> counts(sums.size());
            for (int t = first; t < end; ++t) {
                cv::Mat cells = tiles(cv::Rect({t * tileColumns + 1, 1}, grid));
                blockMeans(mask, plane, level, areas[t].rect, block, cells, sums, counts);
                fillEmptyCells(cells, areas[t].fill);
            }
        });

        smoothGrids(tiles, smoothed, count, grid);

        finer.clear();
        const bool divide = block.width > kCells && block.height > kCells;
        if (!divide) {
            // The finest level paints each area's own pixels.
            parallelFor(count, work, [&](int first, int end) {
                for (int t = first; t < end; ++t)
                    for (int r = 0; r < grid.height; ++r)
                        paintObjects(mask, plane, level, areas[t].rect, r, block, grid.width,
                                     smoothed.ptr(1 + r) + t * tileColumns + 1);
            });
        }
        for (int t = 0; divide && t < count; ++t) {
            const cv::Rect& rect = areas[t].rect;
            for (int r = 0; r < grid.height; ++r) {
                const unsigned char* cells = smoothed.ptr(1 + r) + t * tileColumns + 1;
                for (int c = 0; c < grid.width; ++c)
                    finer.push_back(
                        {{rect.x + c * block.width, rect.y + r * block.height, block.width, block.height},
                         cells[c]});
            }
        }
        std::swap(areas, finer);
    }
}

} // namespace kest
