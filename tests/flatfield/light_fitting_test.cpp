// Light fitting: which pixels count, the grid smoothing, the recursion and
// the areas it leaves alone.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"
#include "support/thread_counts.hpp"

namespace {

// Checks kest::fitLight on planes and masks whose result can be worked out by hand, then against
// plainFitLight, a direct recursive reference. Fitting averages the background pixels of each
// block into a coarse grid, fills the empty cells, smooths the grid and either descends into the
// blocks or writes the cell values over the object pixels. The plane is changed in place, so tests
// keep a copy from before or build the expected plane separately. The mask decides which pixels
// are read and which are written.
int countDifferent(const cv::Mat& a, const cv::Mat& b)
{
    return cv::countNonZero(a != b);
}

// Light fitting as first described: each call smooths its own grid and calls
// itself on every block.
void plainFitLight(const cv::Mat& mask, cv::Mat& plane, int level, unsigned char fill, cv::Rect area)
{
    // The area must be at least 16 by 16, or a block side becomes 0 and the next line divides by
    // it. The grid can have more than 16 cells a side: a width of 31 gives blocks of 1 and 31
    // cells. A width of 271 gives 16 blocks of 16 and leaves 15 columns untouched.
    const int bw = area.width / 16, bh = area.height / 16;
    const int nx = area.width / bw, ny = area.height / bh;
    cv::Mat grid(ny, nx, CV_8UC1);
    for (int r = 0; r < ny; ++r) {
        for (int c = 0; c < nx; ++c) {
            long long sum = 0, count = 0;
            for (int y = area.y + r * bh; y < area.y + (r + 1) * bh; ++y) {
                for (int x = area.x + c * bw; x < area.x + (c + 1) * bw; ++x) {
                    if (mask.at<unsigned char>(y, x) < level) {
                        sum += plane.at<unsigned char>(y, x);
                        ++count;
                    }
                }
            }
            // The mean is truncated, and 0 doubles as the mark of a block without background, so a
            // block whose mean comes to 0 is filled below as well.
            grid.at<unsigned char>(r, c) = static_cast<unsigned char>(count ? sum / count : 0);
        }
    }
    // Neighbours are read from this copy, so a cell that has just been filled does not pass its
    // value on to the next one.
    const cv::Mat before = grid.clone();
    for (int r = 0; r < ny; ++r) {
        for (int c = 0; c < nx; ++c) {
            if (before.at<unsigned char>(r, c) != 0)
                continue;
            int value = 0;
            // With 120 to the right and 100 below, the cell becomes 110; with only the 100 below
            // it becomes 50, and with only the 120 to the right it stays 120. Empty cells in the
            // last row have no neighbour to use and take the fill.
            if (r < ny - 1) {
                if (c < nx - 1 && before.at<unsigned char>(r, c + 1) != 0)
                    value = before.at<unsigned char>(r, c + 1);
                if (before.at<unsigned char>(r + 1, c) != 0)
                    value = (value + before.at<unsigned char>(r + 1, c)) / 2;
            }
            grid.at<unsigned char>(r, c) = static_cast<unsigned char>(value ? value : fill);
        }
    }
    cv::Mat smoothed;
    cv::medianBlur(grid, smoothed, 3);
    // Each pass rounds to 8 bits, so the four passes cannot be merged into one wider blur without
    // changing values.
    for (int pass = 0; pass < 4; ++pass)
        cv::GaussianBlur(smoothed.clone(), smoothed, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
    for (int r = 0; r < ny; ++r) {
        for (int c = 0; c < nx; ++c) {
            const cv::Rect block(area.x + c * bw, area.y + r * bh, bw, bh);
            const unsigned char value = smoothed.at<unsigned char>(r, c);
            // Both sides must exceed 16. The smoothed cell value becomes the fill of the finer
            // level, so a block without background still inherits the light around it.
            if (bw > 16 && bh > 16) {
                plainFitLight(mask, plane, level, value, block);
                continue;
            }
            for (int y = block.y; y < block.y + bh; ++y)
                for (int x = block.x; x < block.x + bw; ++x)
                    if (mask.at<unsigned char>(y, x) > level)
                        plane.at<unsigned char>(y, x) = value;
        }
    }
}

TEST(LightFitting, BackgroundOnlyChangesNothing)
{
    cv::Mat plane(512, 512, CV_8UC1);
    cv::randu(plane, 0, 256);
    const cv::Mat before = plane.clone();
    cv::Mat mask(512, 512, CV_8UC1);
    // The upper bound of randu is exclusive, so the mask holds 0 to 9, all below the level of 10,
    // and no pixel qualifies for replacement.
    cv::randu(mask, 0, 10);
    kest::fitLight(mask, plane, 10, 99, {0, 0, 512, 512});
    EXPECT_EQ(countDifferent(plane, before), 0);
}

TEST(LightFitting, ObjectsOnlyTakeTheFill)
{
    cv::Mat plane(512, 512, CV_8UC1);
    cv::randu(plane, 0, 256);
    // No cell has background, so the whole grid takes 99, which smoothing leaves constant. The 32
    // by 32 blocks then hand it down as the fill of the finer level.
    kest::fitLight(cv::Mat(512, 512, CV_8UC1, cv::Scalar(255)), plane, 10, 99, {0, 0, 512, 512});
    EXPECT_EQ(cv::countNonZero(plane != 99), 0);
}

TEST(LightFitting, PixelAtTheLevelIsNeitherAveragedNorReplaced)
{
    cv::Mat plane(32, 32, CV_8UC1, cv::Scalar(100));
    cv::Mat mask = cv::Mat::zeros(32, 32, CV_8UC1);
    // Both pixels lie in the 2 by 2 block at row 4, column 4. Mask 10 equals the level, so that 0
    // is left out of the mean and stays; mask 11 is above it, so the other 0 takes the 100 of the
    // remaining two pixels.
    plane.at<unsigned char>(4, 4) = 0;
    mask.at<unsigned char>(4, 4) = 10;
    plane.at<unsigned char>(5, 5) = 0;
    mask.at<unsigned char>(5, 5) = 11;
    kest::fitLight(mask, plane, 10, 99, {0, 0, 32, 32});
    EXPECT_EQ(plane.at<unsigned char>(4, 4), 0);
    EXPECT_EQ(plane.at<unsigned char>(5, 5), 100);
}

TEST(LightFitting, GridIsMedianThenFourGaussians)
{
    // 2 x 2 blocks: three background pixels with the cell's level, the
    // top-left one an object that takes the smoothed grid.
    cv::Mat grid(16, 16, CV_8UC1);
    // Starts at 1 because a cell of 0 would count as empty and be filled from its neighbours.
    cv::randu(grid, 1, 256);
    cv::Mat plane;
    // Nearest-neighbour scaling makes each block constant, so its three background pixels average
    // to exactly the cell's value.
    cv::resize(grid, plane, {32, 32}, 0, 0, cv::INTER_NEAREST);
    cv::Mat mask = cv::Mat::zeros(32, 32, CV_8UC1);
    for (int y = 0; y < 32; y += 2)
        for (int x = 0; x < 32; x += 2)
            mask.at<unsigned char>(y, x) = 200;
    cv::Mat smoothed;
    cv::medianBlur(grid, smoothed, 3);
    for (int pass = 0; pass < 4; ++pass)
        cv::GaussianBlur(smoothed.clone(), smoothed, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
    cv::Mat expected = plane.clone();
    for (int y = 0; y < 32; y += 2)
        for (int x = 0; x < 32; x += 2)
            expected.at<unsigned char>(y, x) = smoothed.at<unsigned char>(y / 2, x / 2);
    kest::fitLight(mask, plane, 100, 7, {0, 0, 32, 32});
    EXPECT_EQ(countDifferent(plane, expected), 0);
}

TEST(LightFitting, Area271HasNoFinerLevelAndSkipsItsRemainder)
{
    cv::Mat plane(300, 300, CV_8UC1, cv::Scalar(7));
    kest::fitLight(cv::Mat(300, 300, CV_8UC1, cv::Scalar(255)), plane, 10, 200, {0, 0, 271, 271});
    EXPECT_EQ(cv::countNonZero(plane(cv::Rect(0, 0, 256, 256)) != 200), 0);
    // Resetting the rewritten square leaves only changes outside it to be counted, in rows and
    // columns 256 to 299.
    cv::Mat rest = plane.clone();
    rest(cv::Rect(0, 0, 256, 256)).setTo(7);
    EXPECT_EQ(cv::countNonZero(rest != 7), 0);
}

TEST(LightFitting, Area272RecursesToSinglePixelCells)
{
    // The first 17 x 17 block: columns 0-12 at 50, 13-16 at 150, one object
    // pixel among the 50s. The finer level sees its 50 neighbours; the
    // block's own mean (about 73) would show without the recursion.
    cv::Mat plane(272, 272, CV_8UC1, cv::Scalar(100));
    cv::Mat mask = cv::Mat::zeros(272, 272, CV_8UC1);
    plane(cv::Rect(0, 0, 13, 17)).setTo(50);
    plane(cv::Rect(13, 0, 4, 17)).setTo(150);
    mask.at<unsigned char>(8, 2) = 255;
    cv::Mat expected = plane.clone();
    expected.at<unsigned char>(8, 2) = 50;
    // The object starts at 0, so the expected 50 can only come from a write. Its cell at the finer
    // level is empty and takes (50 + 50) / 2 from the right and below; the smoothing reaches too
    // few columns to meet the 150s.
    plane.at<unsigned char>(8, 2) = 0;
    kest::fitLight(mask, plane, 10, 99, {0, 0, 272, 272});
    EXPECT_EQ(countDifferent(plane, expected), 0);
}

TEST(LightFitting, MatchesThePlainRecursion)
{
    cv::RNG rng(21);
    // Areas differ in remainder, offset and depth. The last one, 50 by 31, has blocks of 3 by 1,
    // hence 16 by 31 cells and two columns left over.
    struct Case {
        cv::Size plane;
        cv::Rect area;
    };
    // Blocks of exactly 16 (271) and of 16 by 18 (256 x 300) have no finer
    // level; 272 has one.
    const Case cases[] = {{{512, 512}, {0, 0, 512, 512}},  {{300, 290}, {0, 0, 272, 272}},
                          {{280, 275}, {0, 0, 271, 271}},  {{262, 306}, {2, 5, 256, 300}},
                          {{700, 400}, {13, 7, 650, 380}}, {{64, 40}, {3, 2, 50, 31}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.area);
        // Smooth light with objects, and a saturation-like mask around the
        // level with coloured blobs well above it.
        cv::Mat plane(c.plane, CV_8UC1);
        rng.fill(plane, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(plane.clone(), plane, {0, 0}, 6);
        cv::normalize(plane.clone(), plane, 40, 230, cv::NORM_MINMAX);
        cv::Mat mask(c.plane, CV_8UC1);
        // Values 0 to 23 around the level of 12 mix background, object and undecided pixels within
        // the blocks.
        rng.fill(mask, cv::RNG::UNIFORM, 0, 24);
        for (int i = 0; i < 30; ++i) {
            // One draw per statement: C++ leaves the order of a call's
            // arguments to the compiler (g++ and clang++ differ).
            const int y = rng.uniform(0, c.plane.height);
            const int x = rng.uniform(0, c.plane.width);
            const cv::Point centre(x, y);
            const int radius = rng.uniform(2, c.plane.width / 6);
            cv::circle(mask, centre, radius, cv::Scalar(rng.uniform(30, 256)), cv::FILLED);
            cv::circle(plane, centre, radius, cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
        }
        const cv::Mat before = plane.clone();
        cv::Mat expected = plane.clone();
        plainFitLight(mask, expected, 12, 131, c.area);
        // Makes sure that the reference changed something, since otherwise the comparison would
        // also hold for a fit that does nothing.
        EXPECT_GT(countDifferent(expected, before), 0);
        // The areas of a level go to the pool.
        kest::testing::atEveryThreadCount([&] {
            // Each thread count needs a fresh copy, because fitting overwrites the plane.
            cv::Mat fitted = before.clone();
            kest::fitLight(mask, fitted, 12, 131, c.area);
            EXPECT_EQ(countDifferent(fitted, expected), 0);
        });
    }
}

TEST(LightFitting, AreasItCannotDivideAreLeftAlone)
{
    // The first two have a side below 16, which would give blocks of width or height 0. The third
    // ends at 74 in a plane of 64, the fourth starts outside it and the last is empty.
    const cv::Rect areas[] = {
        {0, 0, 15, 100}, {0, 0, 100, 15}, {10, 10, 64, 64}, {-1, 0, 32, 32}, {0, 0, 0, 0}};
    for (const cv::Rect& area : areas) {
        SCOPED_TRACE(::testing::Message() << area);
        cv::Mat plane(64, 64, CV_8UC1, cv::Scalar(7));
        kest::fitLight(cv::Mat(64, 64, CV_8UC1, cv::Scalar(255)), plane, 10, 200, area);
        EXPECT_EQ(cv::countNonZero(plane != 7), 0);
    }
}

TEST(LightFitting, WorksInsideASubArea)
{
    cv::Mat plane(100, 100, CV_8UC1, cv::Scalar(7));
    kest::fitLight(cv::Mat(100, 100, CV_8UC1, cv::Scalar(255)), plane, 10, 200, {30, 20, 64, 48});
    // Blocks of 4 by 3 divide the area without remainder, so the count must be its full size; with
    // the next check this also shows that nothing outside changed.
    EXPECT_EQ(cv::countNonZero(plane != 7), 64 * 48);
    EXPECT_EQ(cv::countNonZero(plane(cv::Rect(30, 20, 64, 48)) != 200), 0);
}

} // namespace
