// The band filter: the mean of the coarsest band in single precision, the
// other bands untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference.hpp"
#include "wavelet/wavelet.hpp"

namespace {

// A 2 x 2 band at the top left of a 4 x 4 image (one level), every other
// coefficient distinct.
cv::Mat imageWithBand(float a, float b, float c, float d)
{
    cv::Mat image(4, 4, CV_32FC1);
    for (int i = 0; i < 16; ++i)
        image.at<float>(i / 4, i % 4) = 100.0f + i;
    image.at<float>(0, 0) = a;
    image.at<float>(0, 1) = b;
    image.at<float>(1, 0) = c;
    image.at<float>(1, 1) = d;
    return image;
}

struct Band {
    const char* name;
    float values[4]; // row-major
    float mean;
};

TEST(BandFilter, BandTakesItsSinglePrecisionMean)
{
    const Band cases[] = {
        {"whole numbers", {1, 2, 3, 4}, 2.5f},
        {"already flat", {5, 5, 5, 5}, 5.0f},
        // Each 1 added to 16777216 is lost in single precision; a wider sum
        // would give 4194304.75.
        {"additions lost to rounding", {16777216.0f, 1, 1, 1}, 4194304.0f},
    };
    for (const Band& b : cases) {
        SCOPED_TRACE(b.name);
        cv::Mat image = imageWithBand(b.values[0], b.values[1], b.values[2], b.values[3]);
        const cv::Mat before = image.clone();
        kest::flattenApproximation(image, 1);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(image.at<float>(r, c), r < 2 && c < 2 ? b.mean : before.at<float>(r, c))
                    << "at " << c << ", " << r;
    }
}

TEST(BandFilter, RunningSumRoundsAtEveryAddition)
{
    // A 20 x 20 band of 0.1: the single-precision sum drifts below 40.
    cv::Mat image(80, 80, CV_32FC1, cv::Scalar(7));
    image(cv::Rect(0, 0, 20, 20)).setTo(0.1f);
    kest::flattenApproximation(image, 2);
    EXPECT_EQ(image.at<float>(0, 0), 0.0999999046f);
    EXPECT_EQ(image.at<float>(19, 19), 0.0999999046f);
    EXPECT_EQ(image.at<float>(20, 20), 7.0f);
    EXPECT_EQ(image.at<float>(0, 20), 7.0f);
}

TEST(BandFilter, MatchesPlainRowMajorSum)
{
    cv::RNG rng(5);
    const int sizes[][3] = {{64, 48, 3}, {200, 40, 2}, {96, 96, 1}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
        cv::Mat image(s[1], s[0], CV_32FC1);
        rng.fill(image, cv::RNG::UNIFORM, -300.0f, 300.0f);
        cv::Mat expected = image.clone();
        kest::flattenApproximation(image, s[2]);
        kest::reference::flatten(expected, s[2]);
        EXPECT_TRUE(kest::reference::sameBits(image, expected));
    }
}

TEST(BandFilter, WorksOnRowsWithGaps)
{
    cv::Mat outer(10, 12, CV_32FC1, cv::Scalar(9));
    cv::Mat view = outer(cv::Rect(1, 1, 8, 8));
    view(cv::Rect(0, 0, 4, 4)).setTo(1);
    view.at<float>(3, 3) = 17;
    kest::flattenApproximation(view, 1);
    EXPECT_EQ(view.at<float>(0, 0), 2.0f);
    EXPECT_EQ(view.at<float>(3, 3), 2.0f);
    EXPECT_EQ(view.at<float>(4, 4), 9.0f);
    EXPECT_EQ(outer.at<float>(0, 0), 9.0f);
    EXPECT_EQ(outer.at<float>(1, 5), 9.0f);
}

} // namespace
