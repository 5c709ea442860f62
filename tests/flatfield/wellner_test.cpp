// Wellner's adaptive threshold: fixed cases, and the integral-image version
// against a literal one with a copy and 32-bit sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"
#include "support/thread_counts.hpp"

namespace {

// The threshold as first described: a copy, a column-wise 32-bit integral,
// and the limit divided out. Exact for images up to 512 x 512.
cv::Mat plainWellner(const cv::Mat& grey)
{
    const int w = grey.cols;
    const int h = grey.rows;
    const int s = (w / 8) / 2;
    const cv::Mat copy = grey.clone();
    std::vector<int> integral(static_cast<size_t>(w) * h);
    for (int x = 0; x < w; ++x) {
        int column = 0;
        for (int y = 0; y < h; ++y) {
            column += copy.at<unsigned char>(y, x);
            integral[y * w + x] = column + (x > 0 ? integral[y * w + x - 1] : 0);
        }
    }
    cv::Mat out(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int x1 = std::max(x - s, 0), x2 = std::min(x + s, w - 1);
            const int y1 = std::max(y - s, 0), y2 = std::min(y + s, h - 1);
            const int count = (x2 - x1) * (y2 - y1);
            const int sum =
                integral[y2 * w + x2] - integral[y1 * w + x2] - integral[y2 * w + x1] + integral[y1 * w + x1];
            const int limit = (sum * 85) / 100;
            out.at<unsigned char>(y, x) = copy.at<unsigned char>(y, x) * count <= limit ? 0 : 255;
        }
    }
    return out;
}

cv::Mat thresholded(const cv::Mat& image)
{
    cv::Mat out = image.clone();
    kest::wellnerThreshold(out);
    return out;
}

bool equal(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && cv::countNonZero(a != b) == 0;
}

TEST(Wellner, UniformImagesAndTheEmptyWindow)
{
    EXPECT_EQ(cv::countNonZero(thresholded(cv::Mat(64, 64, CV_8UC1, cv::Scalar(1))) != 255), 0);
    EXPECT_EQ(cv::countNonZero(thresholded(cv::Mat(64, 64, CV_8UC1, cv::Scalar(200))) != 255), 0);
    EXPECT_EQ(cv::countNonZero(thresholded(cv::Mat::zeros(64, 64, CV_8UC1))), 0);
    // Narrower than 16 pixels the window is empty: 0 <= 0 everywhere.
    cv::Mat narrow(40, 8, CV_8UC1);
    cv::randu(narrow, 0, 256);
    EXPECT_EQ(cv::countNonZero(thresholded(narrow)), 0);
}

TEST(Wellner, DarkSquareIsExactlyTheObject)
{
    cv::Mat image(64, 64, CV_8UC1, cv::Scalar(200));
    image(cv::Rect(29, 29, 6, 6)).setTo(100);
    const cv::Mat out = thresholded(image);
    EXPECT_EQ(cv::countNonZero(out == 0), 36);
    EXPECT_EQ(cv::countNonZero(out(cv::Rect(29, 29, 6, 6))), 0);
}

TEST(Wellner, RowZeroLiesInNoWindow)
{
    cv::Mat image(64, 64, CV_8UC1, cv::Scalar(100));
    image.row(0).setTo(10);
    const cv::Mat out = thresholded(image);
    EXPECT_EQ(cv::countNonZero(out.row(0)), 0);
    EXPECT_EQ(cv::countNonZero(out.row(1) != 255), 0);
}

TEST(Wellner, ProductEqualToTheLimitGivesZero)
{
    // Width 16: the window of (5, 5) is the four pixels of columns 5, 6 and
    // rows 5, 6. Level 17 with neighbours 21: 17 * 4 = 68 = 85 % of 80.
    cv::Mat image(16, 16, CV_8UC1, cv::Scalar(21));
    image.at<unsigned char>(5, 5) = 17;
    EXPECT_EQ(thresholded(image).at<unsigned char>(5, 5), 0);
    // 18 * 4 = 72 > floor(85 % of 81) = 68.
    image.at<unsigned char>(5, 5) = 18;
    EXPECT_EQ(thresholded(image).at<unsigned char>(5, 5), 255);
}

TEST(Wellner, MatchesThePlainThreshold)
{
    cv::RNG rng(5);
    cv::Mat noise(512, 512, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat structured(512, 512, CV_8UC1);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x)
            structured.at<unsigned char>(y, x) = static_cast<unsigned char>(120 + (x + y) / 8);
    // One draw per statement: C++ leaves the order of a call's arguments to
    // the compiler (g++ and clang++ differ).
    for (int i = 0; i < 40; ++i) {
        const int level = rng.uniform(0, 140);
        const int radius = rng.uniform(2, 30);
        const int x = rng.uniform(0, 512), y = rng.uniform(0, 512);
        cv::circle(structured, {x, y}, radius, cv::Scalar(level), cv::FILLED);
    }
    cv::Mat odd(37, 123, CV_8UC1);
    rng.fill(odd, cv::RNG::UNIFORM, 0, 256);
    // Wide enough for the 64-bit sums, small enough for the plain 32-bit ones.
    cv::Mat wide(300, 2000, CV_8UC1);
    rng.fill(wide, cv::RNG::NORMAL, 150, 60);
    // Rows are thresholded in pieces on the pool: at every thread count.
    for (const cv::Mat* image : {&noise, &structured, &odd, &wide}) {
        const cv::Mat expected = plainWellner(*image);
        kest::testing::atEveryThreadCount([&] { EXPECT_TRUE(equal(thresholded(*image), expected)); });
    }
}

TEST(Wellner, LargeImagesDoNotOverflow)
{
    // 4096 x 2100 x 255 is beyond 32-bit sums, and so is 85 x a window sum.
    const cv::Mat out = thresholded(cv::Mat(2100, 4096, CV_8UC1, cv::Scalar(255)));
    EXPECT_EQ(cv::countNonZero(out != 255), 0);
}

TEST(Wellner, RegionOfALargerImage)
{
    cv::RNG rng(9);
    cv::Mat whole(80, 100, CV_8UC1);
    rng.fill(whole, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat before = whole.clone();
    const cv::Rect area(7, 5, 64, 50);
    cv::Mat region = whole(area);
    kest::wellnerThreshold(region);
    EXPECT_TRUE(equal(whole(area), plainWellner(before(area).clone())));
    cv::Mat outside = whole != before;
    outside(area).setTo(0);
    EXPECT_EQ(cv::countNonZero(outside), 0);
}

} // namespace
