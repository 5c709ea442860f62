// The rectangular binary erosion, against a plain window scan of the same rule.
#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core/types_c.h>

#include "balance/balance.hpp"
#include "support/private_access.hpp"

namespace {

// The rule as stated: a centred window, scanned row by row up to its first 0.
cv::Mat plainErosion(const cv::Mat& src, int halfWidth, int halfHeight)
{
    cv::Mat dst(src.size(), CV_8UC1, cv::Scalar(0));
    for (int y = halfHeight; y < src.rows - halfHeight; ++y)
        for (int x = halfWidth; x < src.cols - halfWidth; ++x) {
            bool allSet = src.at<unsigned char>(y, x) != 0;
            for (int v = y - halfHeight; allSet && v <= y + halfHeight; ++v)
                for (int u = x - halfWidth; allSet && u <= x + halfWidth; ++u)
                    allSet = src.at<unsigned char>(v, u) != 0;
            if (allSet)
                dst.at<unsigned char>(y, x) = 255;
        }
    return dst;
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

cv::Mat row(const std::vector<unsigned char>& pixels)
{
    return cv::Mat(pixels, true).reshape(1, 1);
}

TEST(ErodeRect, FullSquareKeepsItsInnerPixels)
{
    const cv::Mat src(5, 5, CV_8UC1, cv::Scalar(9));
    cv::Mat dst;
    kest::erodeRect(src, dst, 1, 1);
    cv::Mat expected(5, 5, CV_8UC1, cv::Scalar(0));
    expected(cv::Rect(1, 1, 3, 3)).setTo(255);
    EXPECT_TRUE(sameBytes(dst, expected)) << dst;
}

TEST(ErodeRect, HorizontalWindowOfFive)
{
    // A run of 5 keeps its middle pixel, a run of 4 disappears.
    const cv::Mat src = row({0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0});
    cv::Mat dst;
    kest::erodeRect(src, dst, 2, 0);
    EXPECT_TRUE(sameBytes(dst, row({0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0}))) << dst;
}

TEST(ErodeRect, ZeroHalfSizesMarkEverySetPixel)
{
    const cv::Mat src = row({0, 3, 0, 255, 128, 0, 1});
    cv::Mat dst;
    kest::erodeRect(src, dst, 0, 0);
    EXPECT_TRUE(sameBytes(dst, row({0, 255, 0, 255, 255, 0, 255}))) << dst;
}

TEST(ErodeRect, WindowsTooLargeToCentreGiveNothing)
{
    const cv::Mat src(512, 512, CV_8UC1, cv::Scalar(255));
    for (const auto& [halfWidth, halfHeight] :
         std::vector<std::pair<int, int>>{{256, 0}, {0, 256}, {1 << 30, 1 << 30}}) {
        SCOPED_TRACE(testing::Message() << halfWidth << " x " << halfHeight);
        cv::Mat dst(512, 512, CV_8UC1, cv::Scalar(7));
        kest::erodeRect(src, dst, halfWidth, halfHeight);
        EXPECT_EQ(cv::countNonZero(dst), 0);
    }
    // The widest window that still has a centre.
    cv::Mat dst;
    kest::erodeRect(src, dst, 255, 0);
    EXPECT_EQ(cv::countNonZero(dst), 512 * 2);
}

// Random masks of several densities, and blocks whose edges fall on every
// offset of the window.
std::vector<cv::Mat> sampleMasks()
{
    std::vector<cv::Mat> masks;
    cv::RNG rng(12345);
    for (const double density : {0.5, 0.9, 0.99}) {
        cv::Mat noise(37, 53, CV_32FC1);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 1);
        masks.push_back(noise < density);
    }
    cv::Mat blocks(41, 47, CV_8UC1, cv::Scalar(0));
    for (int i = 0; i < 12; ++i) {
        // One draw per statement: C++ leaves the order of a call's arguments
        // to the compiler (g++ and clang++ differ).
        const int x = rng.uniform(0, 40), y = rng.uniform(0, 35);
        const int height = rng.uniform(1, 41 - y);
        const int width = rng.uniform(1, 47 - x);
        blocks(cv::Rect(x, y, width, height)).setTo(rng.uniform(1, 256));
    }
    masks.push_back(blocks);
    masks.push_back(cv::Mat(1, 9, CV_8UC1, cv::Scalar(4)));
    masks.push_back(cv::Mat(9, 1, CV_8UC1, cv::Scalar(4)));
    return masks;
}

TEST(ErodeRect, MatchesThePlainWindowScan)
{
    const std::vector<std::pair<int, int>> halves = {{0, 0}, {1, 1}, {2, 0},  {0, 3},
                                                     {3, 2}, {7, 5}, {20, 1}, {26, 0}};
    for (const cv::Mat& mask : sampleMasks())
        for (const auto& [halfWidth, halfHeight] : halves) {
            SCOPED_TRACE(testing::Message() << mask.size() << " by " << halfWidth << " x " << halfHeight);
            cv::Mat dst;
            kest::erodeRect(mask, dst, halfWidth, halfHeight);
            ASSERT_TRUE(sameBytes(dst, plainErosion(mask, halfWidth, halfHeight)));
        }
}

TEST(ErodeRect, TallWindowsCountPastEightBits)
{
    // Windows of 281 and 68001 rows need wider counts than the short ones.
    cv::Mat blocks(300, 12, CV_8UC1, cv::Scalar(255));
    blocks(cv::Rect(3, 150, 1, 1)).setTo(0);
    cv::Mat dst;
    kest::erodeRect(blocks, dst, 1, 140);
    EXPECT_TRUE(sameBytes(dst, plainErosion(blocks, 1, 140)));

    const cv::Mat column(70000, 1, CV_8UC1, cv::Scalar(1));
    kest::erodeRect(column, dst, 0, 34000);
    EXPECT_EQ(cv::countNonZero(dst), 2000);
    EXPECT_EQ(dst.at<unsigned char>(33999), 0);
    EXPECT_EQ(dst.at<unsigned char>(34000), 255);
    EXPECT_EQ(dst.at<unsigned char>(35999), 255);
    EXPECT_EQ(dst.at<unsigned char>(36000), 0);
}

TEST(ErodeRect, RegionsAndInPlace)
{
    const cv::Mat mask = sampleMasks()[1];
    const cv::Rect area(3, 2, 40, 30);
    for (const auto& [halfWidth, halfHeight] :
         std::vector<std::pair<int, int>>{{2, 1}, {0, 3}, {3, 0}, {0, 0}}) {
        SCOPED_TRACE(testing::Message() << halfWidth << " x " << halfHeight);
        const cv::Mat expected = plainErosion(mask(area), halfWidth, halfHeight);

        // A region source and a region result, both with gaps between rows.
        cv::Mat target(mask.size(), CV_8UC1, cv::Scalar(99));
        cv::Mat region = target(cv::Rect(5, 4, 40, 30));
        kest::erodeRect(mask(area), region, halfWidth, halfHeight);
        EXPECT_TRUE(sameBytes(region, expected));
        EXPECT_EQ(target.at<unsigned char>(0, 0), 99); // written inside the region only
        EXPECT_EQ(target.at<unsigned char>(36, 46), 99);

        cv::Mat inPlace = mask.clone();
        cv::Mat inPlaceRegion = inPlace(area);
        kest::erodeRect(inPlaceRegion, inPlaceRegion, halfWidth, halfHeight);
        EXPECT_TRUE(sameBytes(inPlaceRegion, expected));

        // A result that overlaps its source one row and column further on.
        cv::Mat shifted = mask.clone();
        cv::Mat shiftedResult = shifted(area + cv::Point(1, 1));
        kest::erodeRect(shifted(area), shiftedResult, halfWidth, halfHeight);
        EXPECT_TRUE(sameBytes(shiftedResult, expected));
    }
}

TEST(DdilationMethod, ErodesThroughImageHeaders)
{
    CKestImage object;
    const auto ddilation = get(kest::testing::DdilationMethod{});
    const cv::Mat mask = sampleMasks()[3];
    cv::Mat dst(mask.size(), CV_8UC1, cv::Scalar(1));
    IplImage src = cvIplImage(mask), out = cvIplImage(dst);
    (object.*ddilation)(&src, &out, 3, 2);
    EXPECT_TRUE(sameBytes(dst, plainErosion(mask, 3, 2)));

    // Images it cannot erode are left alone.
    cv::Mat other(mask.rows + 1, mask.cols, CV_8UC1, cv::Scalar(1));
    IplImage otherHeader = cvIplImage(other);
    (object.*ddilation)(&src, &otherHeader, 1, 1);
    (object.*ddilation)(&src, &out, -1, 1);
    (object.*ddilation)(&src, nullptr, 1, 1);
    (object.*ddilation)(nullptr, &out, 1, 1);
    EXPECT_EQ(cv::countNonZero(other != 1), 0);
    EXPECT_TRUE(sameBytes(dst, plainErosion(mask, 3, 2)));
}

} // namespace
