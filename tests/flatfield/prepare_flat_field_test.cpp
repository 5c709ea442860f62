// Flat-field preparation: the balance, the grey/colour decision, the mask,
// the saturation level and the rewritten colour means.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"

namespace {

const kest::Balance kUnity{{64, 64, 64}, {100, 100, 100}};

int countDifferent(const cv::Mat& a, const cv::Mat& b)
{
    return cv::countNonZero(a != b);
}

cv::Mat saturationOf(const cv::Mat& colour)
{
    cv::Mat hsv, saturation;
    cv::cvtColor(colour, hsv, cv::COLOR_BGR2HSV);
    cv::extractChannel(hsv, saturation, 1);
    return saturation;
}

TEST(CalcSpectrums, SaturationLevelIsTheRoundedGeometricMean)
{
    EXPECT_EQ(kest::saturationLevel(10.0f, 40), 20);
    EXPECT_EQ(kest::saturationLevel(12.0f, 30), 19); // sqrt(360) = 18.97
    EXPECT_EQ(kest::saturationLevel(6.25f, 1), 3);   // 2.5 rounds up
    // Just below 6.25 the single-precision root rounds up to 2.5; a
    // double-precision one, 2.4999999, would give 2.
    EXPECT_EQ(kest::saturationLevel(std::nextafter(6.25f, 0.0f), 1), 3);
}

TEST(CalcSpectrums, TargetMeans)
{
    const kest::ColourMeans estimate{100, 120, 150};
    const cv::Scalar colour = kest::targetMeans(false, estimate, {60, 80, 90, 0}, {1, 2, 3, 4});
    EXPECT_DOUBLE_EQ(colour[0], 250.0 / 3);
    EXPECT_EQ(colour[1], 100.0);
    EXPECT_EQ(colour[2], 125.0);
    EXPECT_EQ(colour[3], 0.0);
    const cv::Scalar grey = kest::targetMeans(true, estimate, {60, 80, 90, 0}, {1, 2, 3, 4});
    EXPECT_EQ(grey, cv::Scalar(90, 90, 90, 4)); // the fourth component is kept
}

TEST(CalcSpectrums, BalancesEachChannelWithItsGain)
{
    struct Case {
        unsigned char blueGain;
        unsigned char blue;
    };
    for (const Case c : {Case{80, 250}, Case{96, 255}, Case{64, 200}}) {
        SCOPED_TRACE(static_cast<int>(c.blueGain));
        cv::Mat colour(16, 16, CV_8UC3, cv::Scalar(200, 100, 100));
        cv::Mat mask(16, 16, CV_8UC1);
        kest::OtsuStats stats{};
        kest::prepareBalanced(colour, mask, cv::Mat::zeros(16, 16, CV_8UC1),
                              {{128, 32, c.blueGain}, {1, 1, 1}}, {}, stats);
        EXPECT_EQ(colour.at<cv::Vec3b>(3, 3), cv::Vec3b(c.blue, 50, 200));
    }
}

TEST(CalcSpectrums, TargetsTakeTheGreenMeanOfTheBalancedImage)
{
    // Green 100 balanced by 96 / 64 is 150. Colour case: green target
    // (120 + 150) / 2 = 135, blue and red at the estimate's ratios to it;
    // the unbalanced mean would give 110. Grey case: (150 + 135) / 2 = 142.5,
    // where the unbalanced mean would give 105.
    struct Case {
        const char* name;
        cv::Scalar colour;
        kest::Gains gains;
        bool grey;
        cv::Scalar means;
    };
    const Case cases[] = {
        {"colour", {60, 100, 150}, {64, 96, 64}, false, {112.5, 135, 168.75, 0}},
        {"grey", {100, 100, 100}, {96, 96, 96}, true, {142.5, 142.5, 142.5, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat colour(32, 32, CV_8UC3, c.colour);
        cv::Mat mask(32, 32, CV_8UC1);
        kest::OtsuStats stats{};
        const kest::FlatFieldSetup setup = kest::prepareBalanced(
            colour, mask, cv::Mat::zeros(32, 32, CV_8UC1), {c.gains, {100, 120, 150}}, {1, 2, 3, 7}, stats);
        EXPECT_EQ(setup.grey, c.grey);
        EXPECT_EQ(setup.means, c.means);
    }
}

TEST(CalcSpectrums, MeanSaturationOfFourIsColour)
{
    // Saturation 4 everywhere: the colour case, the mask is the saturation,
    // and a single-level plane gives no Otsu split (threshold 1, lower mean
    // as it was).
    cv::Mat colour(100, 100, CV_8UC3, cv::Scalar(251, 255, 255));
    ASSERT_EQ(cv::countNonZero(saturationOf(colour) != 4), 0);
    cv::Mat mask(100, 100, CV_8UC1);
    kest::OtsuStats stats{0, 16, 0};
    const kest::FlatFieldSetup setup =
        kest::prepareBalanced(colour, mask, cv::Mat::zeros(100, 100, CV_8UC1), kUnity, {}, stats);
    EXPECT_FALSE(setup.grey);
    EXPECT_EQ(setup.level, 4);
    EXPECT_EQ(cv::countNonZero(mask != 4), 0);
}

TEST(CalcSpectrums, MeanSaturationBelowFourIsGrey)
{
    // 3.99: one pixel in a hundred at saturation 3. The mask is then the
    // Wellner threshold of the blue plane given, not of the colour image.
    cv::Mat colour(100, 100, CV_8UC3, cv::Scalar(251, 255, 255));
    colour.rowRange(0, 1).setTo(cv::Scalar(252, 255, 255));
    ASSERT_DOUBLE_EQ(cv::mean(saturationOf(colour))[0], 3.99);
    cv::Mat blue(100, 100, CV_8UC1, cv::Scalar(200));
    cv::circle(blue, {50, 50}, 5, cv::Scalar(20), cv::FILLED);
    cv::Mat expected = blue.clone();
    kest::wellnerThreshold(expected);
    cv::Mat mask(100, 100, CV_8UC1);
    kest::OtsuStats stats{};
    const kest::FlatFieldSetup setup = kest::prepareBalanced(colour, mask, blue, kUnity, {0, 0, 0, 7}, stats);
    EXPECT_TRUE(setup.grey);
    EXPECT_EQ(countDifferent(mask, expected), 0);
    EXPECT_EQ(setup.means[3], 7.0);
}

TEST(CalcSpectrums, ColourlessImageTakesTheGreyCase)
{
    cv::Mat colour(512, 512, CV_8UC3, cv::Scalar::all(60));
    cv::rectangle(colour, {100, 100, 300, 250}, cv::Scalar::all(210), cv::FILLED);
    cv::circle(colour, {250, 220}, 20, cv::Scalar::all(90), cv::FILLED);
    cv::Mat blue;
    cv::extractChannel(colour, blue, 0);
    cv::Mat mask(512, 512, CV_8UC1);
    kest::OtsuStats stats{};
    const auto setup = kest::prepareFlatField(colour, mask, blue, {}, stats);
    ASSERT_TRUE(setup);
    EXPECT_TRUE(setup->grey);
    EXPECT_EQ(setup->means[0], setup->means[1]);
    EXPECT_EQ(setup->means[0], setup->means[2]);
    std::vector<cv::Mat> planes;
    cv::split(colour, planes);
    EXPECT_EQ(countDifferent(planes[0], planes[1]), 0);
    EXPECT_EQ(countDifferent(planes[0], planes[2]), 0);
}

TEST(CalcSpectrums, NoBalanceLeavesEverythingAlone)
{
    cv::Mat colour = cv::Mat::zeros(512, 512, CV_8UC3);
    cv::Mat mask(512, 512, CV_8UC1, cv::Scalar(33));
    kest::OtsuStats stats{};
    EXPECT_FALSE(kest::prepareFlatField(colour, mask, cv::Mat::zeros(512, 512, CV_8UC1), {}, stats));
    EXPECT_EQ(cv::countNonZero(colour.reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(mask != 33), 0);
}

} // namespace
