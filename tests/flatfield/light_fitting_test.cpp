// Light fitting: which pixels count, the grid smoothing, the recursion and
// the areas it leaves alone.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"

namespace {

int countDifferent(const cv::Mat& a, const cv::Mat& b)
{
    return cv::countNonZero(a != b);
}

TEST(LightFitting, BackgroundOnlyChangesNothing)
{
    cv::Mat plane(512, 512, CV_8UC1);
    cv::randu(plane, 0, 256);
    const cv::Mat before = plane.clone();
    cv::Mat mask(512, 512, CV_8UC1);
    cv::randu(mask, 0, 10);
    kest::fitLight(mask, plane, 10, 99, {0, 0, 512, 512});
    EXPECT_EQ(countDifferent(plane, before), 0);
}

TEST(LightFitting, ObjectsOnlyTakeTheFill)
{
    cv::Mat plane(512, 512, CV_8UC1);
    cv::randu(plane, 0, 256);
    kest::fitLight(cv::Mat(512, 512, CV_8UC1, cv::Scalar(255)), plane, 10, 99, {0, 0, 512, 512});
    EXPECT_EQ(cv::countNonZero(plane != 99), 0);
}

TEST(LightFitting, PixelAtTheLevelIsNeitherAveragedNorReplaced)
{
    cv::Mat plane(32, 32, CV_8UC1, cv::Scalar(100));
    cv::Mat mask = cv::Mat::zeros(32, 32, CV_8UC1);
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
    cv::randu(grid, 1, 256);
    cv::Mat plane;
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
    plane.at<unsigned char>(8, 2) = 0;
    kest::fitLight(mask, plane, 10, 99, {0, 0, 272, 272});
    EXPECT_EQ(countDifferent(plane, expected), 0);
}

TEST(LightFitting, AreasItCannotDivideAreLeftAlone)
{
    const cv::Rect areas[] = {{0, 0, 15, 100}, {0, 0, 100, 15}, {10, 10, 64, 64}, {-1, 0, 32, 32}, {0, 0, 0, 0}};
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
    EXPECT_EQ(cv::countNonZero(plane != 7), 64 * 48);
    EXPECT_EQ(cv::countNonZero(plane(cv::Rect(30, 20, 64, 48)) != 200), 0);
}

}  // namespace
