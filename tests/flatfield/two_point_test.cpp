// Two-point flat fielding: gains from hand-made frames, zeros, the read-only
// buffer, the per-level table against a division per sample, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>

#include "KestImage.h"
#include "flatfield/flatfield.hpp"

namespace {

// Checks that each gain is the channel's mean divided by the sample, through
// CKestImage::Pt2FlatFielding on packed three-channel buffers and kest::twoPointGains on a cv::Mat
// region. The gains start at -1, which no quotient of non-negative samples can give, so one left
// unwritten shows up. Calls that are refused must return 0 and leave those -1 values in place.
std::vector<float> gainsOf(std::vector<unsigned char> frame, int width, int height)
{
    std::vector<float> gains(frame.size(), -1.0f);
    CKestImage kest;
    EXPECT_EQ(kest.Pt2FlatFielding(frame.data(), gains.data(), width, height, 3), 1);
    return gains;
}

TEST(Pt2FlatFielding, UniformFrameGivesUnitGains)
{
    std::vector<unsigned char> frame;
    for (int i = 0; i < 6 * 4; ++i)
        frame.insert(frame.end(), {30, 140, 250});
    for (float gain : gainsOf(frame, 6, 4))
        ASSERT_EQ(gain, 1.0f);
}

TEST(Pt2FlatFielding, GainIsTheChannelMeanOverTheSample)
{
    // Blue 100 and 200: mean 150.
    EXPECT_EQ(gainsOf({100, 50, 7, 200, 50, 7}, 2, 1), (std::vector<float>{1.5f, 1, 1, 0.75f, 1, 1}));
}

// Blue gives 100 / 1 = 100 and 100 / 200 = 0.5. Green has no zero and shows the plain rule beside
// it: mean 20, so 20 / 10 = 2 and 20 / 30.
TEST(Pt2FlatFielding, ZeroSampleDividesAsOneButCountsAsZeroInTheMean)
{
    // Blue 0 and 200: mean 100; red 0 and 0: mean 0.
    EXPECT_EQ(gainsOf({0, 10, 0, 200, 30, 0}, 2, 1),
              (std::vector<float>{100, 2, 0, 0.5f, static_cast<float>(20.0 / 30), 0}));
}

TEST(Pt2FlatFielding, GainsAreTheDoubleQuotientRoundedToFloat)
{
    cv::RNG rng(9);
    cv::Mat frame(23, 37, CV_8UC3);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    // Makes the divisor of 1 occur in every channel, whatever the generator draws.
    frame.at<cv::Vec3b>(4, 5) = {0, 0, 0};
    const cv::Mat before = frame.clone();
    std::vector<float> gains(frame.total() * 3);
    CKestImage kest;
    ASSERT_EQ(kest.Pt2FlatFielding(frame.data, gains.data(), frame.cols, frame.rows, 3), 1);
    EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0) << "the reference frame is read only";

    const cv::Scalar means = cv::mean(before);
    for (size_t i = 0; i < gains.size(); ++i) {
        const double sample = std::max<int>(before.data[i], 1);
        // The comparison is exact, so the quotient has to be formed in double and rounded once;
        // dividing in float could differ in the last bit.
        ASSERT_EQ(gains[i], static_cast<float>(means[i % 3] / sample)) << "sample " << i;
    }
}

TEST(Pt2FlatFielding, ReadsOnlyTheRegionOfALargerFrame)
{
    cv::RNG rng(10);
    cv::Mat whole(20, 30, CV_8UC3);
    rng.fill(whole, cv::RNG::UNIFORM, 0, 256);
    // The region shares the larger frame's rows, which start 90 bytes apart, while its own rows
    // fill 33. Walking it as one packed buffer would read pixels outside it.
    const cv::Mat region = whole(cv::Rect(4, 3, 11, 9));
    cv::Mat gains;
    kest::twoPointGains(region, gains);
    ASSERT_EQ(gains.type(), CV_32FC3);
    ASSERT_EQ(gains.size(), region.size());
    const cv::Scalar means = cv::mean(region);
    for (int y = 0; y < region.rows; ++y)
        for (int x = 0; x < region.cols; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(gains.at<cv::Vec3f>(y, x)[c],
                          static_cast<float>(means[c] / std::max<int>(region.at<cv::Vec3b>(y, x)[c], 1)));
}

TEST(Pt2FlatFielding, RefusesWithoutWritingTheGains)
{
    struct Case {
        const char* name;
        bool nullImage, nullGains;
        int width, height, channels;
    };
    // In the last case 40000 * 40000 = 1.6e9 still fits a 32-bit int, but the three channels make
    // it 4.8e9, which does not.
    const std::vector<Case> cases = {
        {"null image", true, false, 2, 2, 3},
        {"null gains", false, true, 2, 2, 3},
        {"one channel", false, false, 2, 2, 1},
        {"four channels", false, false, 2, 2, 4},
        {"zero width", false, false, 0, 2, 3},
        {"negative height", false, false, 2, -2, 3},
        {"overflowing size", false, false, 40000, 40000, 3},
    };
    CKestImage kest;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> frame(2 * 2 * 4, 100);
        std::vector<float> gains(frame.size(), -1.0f);
        EXPECT_EQ(kest.Pt2FlatFielding(c.nullImage ? nullptr : frame.data(),
                                       c.nullGains ? nullptr : gains.data(), c.width, c.height, c.channels),
                  0);
        EXPECT_EQ(gains, std::vector<float>(frame.size(), -1.0f));
    }
}

} // namespace
