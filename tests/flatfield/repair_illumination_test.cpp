// Illumination repair and the fill of empty block cells it shares with the
// light fitting.
#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"

namespace {

// Checks kest::fillEmptyCells and kest::repairIllumination on synthetic planes. Each repair test
// builds a mask (255 background, 0 object) and a plane, repairs the plane in place and compares it
// with levels worked out in the test. Together they pin the path from 16 x 16 blocks to a grid of
// background levels, whose empty cells are filled, then smoothed, written into the object pixels
// and followed by one blur of the plane.
cv::Mat gridOf(int rows, int columns, const std::vector<int>& cells)
{
    cv::Mat grid(rows, columns, CV_8UC1);
    // A newly created Mat has no gaps between its rows, so one index walks the cells row by row.
    for (int i = 0; i < rows * columns; ++i)
        grid.data[i] = static_cast<unsigned char>(cells[i]);
    return grid;
}

int countDifferent(const cv::Mat& a, const cv::Mat& b)
{
    return cv::countNonZero(a != b);
}

cv::Mat blurred(const cv::Mat& plane)
{
    cv::Mat out;
    cv::GaussianBlur(plane, out, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
    return out;
}

TEST(FillEmptyCells, NeighbourRules)
{
    struct Case {
        const char* name;
        int rows, columns;
        std::vector<int> before, after;
    };
    // Level 0 marks an empty cell. Right and below together give their mean, (100 + 60) / 2 = 80;
    // below alone gives half, 60 to 30 and 11 to 5; right alone gives its full level; neither
    // gives the fill, 4. The last row takes the fill even beside a 7.
    const Case cases[] = {
        {"right 100, below 60", 2, 2, {0, 100, 60, 11}, {80, 100, 60, 11}},
        {"right empty, below 60", 2, 2, {0, 0, 60, 11}, {30, 5, 60, 11}},
        {"right 100, below empty", 2, 2, {0, 100, 0, 11}, {100, 100, 4, 11}},
        {"both empty", 2, 2, {0, 0, 0, 11}, {4, 5, 4, 11}},
        {"last column looks below only", 2, 2, {50, 0, 9, 60}, {50, 30, 9, 60}},
        {"last row takes the fill", 2, 3, {9, 9, 9, 0, 7, 0}, {9, 9, 9, 4, 7, 4}},
        {"neighbours as before the fill", 2, 3, {0, 0, 100, 0, 0, 0}, {4, 100, 100, 4, 4, 4}},
        {"one row", 1, 3, {0, 5, 0}, {4, 5, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat grid = gridOf(c.rows, c.columns, c.before);
        kest::fillEmptyCells(grid, 4);
        EXPECT_EQ(countDifferent(grid, gridOf(c.rows, c.columns, c.after)), 0);
    }
}

TEST(DftRepair, BackgroundOnlyIsJustBlurred)
{
    cv::Mat plane(64, 48, CV_8UC1);
    cv::randu(plane, 0, 256);
    const cv::Mat expected = blurred(plane);
    kest::repairIllumination(cv::Mat(64, 48, CV_8UC1, cv::Scalar(255)), plane, 9);
    EXPECT_EQ(countDifferent(plane, expected), 0);
}

TEST(DftRepair, ObjectsOnlyTakeTheFill)
{
    cv::Mat plane(512, 512, CV_8UC1);
    cv::randu(plane, 0, 256);
    kest::repairIllumination(cv::Mat::zeros(512, 512, CV_8UC1), plane, 77);
    EXPECT_EQ(cv::countNonZero(plane != 77), 0);
}

TEST(DftRepair, ObjectsTakeTheSurroundingBackground)
{
    cv::Mat plane(96, 96, CV_8UC1, cv::Scalar(100));
    cv::Mat mask(96, 96, CV_8UC1, cv::Scalar(255));
    // A block-sized object on an unlit (level 0) background block: that
    // block counts as empty and borrows from its neighbours.
    plane(cv::Rect(20, 30, 40, 25)).setTo(10);
    mask(cv::Rect(20, 30, 40, 25)).setTo(0);
    plane(cv::Rect(64, 64, 16, 16)).setTo(0);
    mask(cv::Rect(70, 70, 4, 4)).setTo(0);
    kest::repairIllumination(mask, plane, 200);
    const cv::Mat objects = plane(cv::Rect(20, 30, 40, 25));
    EXPECT_EQ(cv::countNonZero(objects != 100), 0);
    // The 3 x 3 blur at (72, 72) reads 71 to 73 each way, all inside the 4 x 4 object, so the
    // unlit pixels around it cannot lower the result.
    EXPECT_EQ(plane.at<unsigned char>(72, 72), 100);
}

TEST(DftRepair, GridIsMedianThenOneGaussian)
{
    // 16 x 16 blocks whose background has the cell's level, with an object
    // pixel in each that takes the smoothed grid before the final blur.
    cv::Mat grid(8, 6, CV_8UC1);
    // Levels start at 1 because a 0 would be an empty cell, filled from its neighbours before the
    // median.
    cv::randu(grid, 1, 256);
    cv::Mat plane;
    cv::resize(grid, plane, {96, 128}, 0, 0, cv::INTER_NEAREST);
    cv::Mat mask(128, 96, CV_8UC1, cv::Scalar(255));
    cv::Mat median, smoothed;
    cv::medianBlur(grid, median, 3);
    cv::GaussianBlur(median, smoothed, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
    cv::Mat expected = plane.clone();
    // One object pixel per block: y = 21, x = 25 belongs to cell (21 / 16, 25 / 16) = (1, 1).
    for (int y = 5; y < 128; y += 16) {
        for (int x = 9; x < 96; x += 16) {
            mask.at<unsigned char>(y, x) = 0;
            plane.at<unsigned char>(y, x) = 3;
            expected.at<unsigned char>(y, x) = smoothed.at<unsigned char>(y / 16, x / 16);
        }
    }
    kest::repairIllumination(mask, plane, 1);
    EXPECT_EQ(countDifferent(plane, blurred(expected)), 0);
}

TEST(DftRepair, PixelsBeyondTheLastBlockAreNotReplaced)
{
    cv::Mat plane(40, 40, CV_8UC1, cv::Scalar(100));
    cv::Mat mask(40, 40, CV_8UC1, cv::Scalar(255));
    // Two whole blocks cover 32 of the 40 pixels. The pixel checked at (36, 36) has only 10s
    // around it, so the final blur leaves it at 10.
    plane(cv::Rect(32, 32, 8, 8)).setTo(10);
    mask(cv::Rect(32, 32, 8, 8)).setTo(0);
    kest::repairIllumination(mask, plane, 200);
    EXPECT_EQ(plane.at<unsigned char>(36, 36), 10);
    EXPECT_EQ(plane.at<unsigned char>(8, 8), 100);
}

TEST(DftRepair, PlanesBelowOneBlockAreLeftAlone)
{
    // cv::Size takes the width first. With either side under 16 there is no whole block, and even
    // the final blur is skipped.
    for (const cv::Size size : {cv::Size(15, 40), cv::Size(40, 15)}) {
        cv::Mat plane(size, CV_8UC1);
        cv::randu(plane, 0, 256);
        const cv::Mat before = plane.clone();
        kest::repairIllumination(cv::Mat::zeros(size, CV_8UC1), plane, 50);
        EXPECT_EQ(countDifferent(plane, before), 0);
    }
}

TEST(DftRepair, SmallestPlaneIsOneCell)
{
    cv::Mat plane(16, 16, CV_8UC1, cv::Scalar(60));
    cv::Mat mask(16, 16, CV_8UC1, cv::Scalar(255));
    // The 250 is masked as object, so it must not enter the level of the single cell.
    plane.at<unsigned char>(3, 3) = 250;
    mask.at<unsigned char>(3, 3) = 0;
    kest::repairIllumination(mask, plane, 9);
    EXPECT_EQ(cv::countNonZero(plane != 60), 0);
}

} // namespace
