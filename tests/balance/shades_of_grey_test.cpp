// The shades-of-grey estimate: its means and gains, the saturated pixels it
// leaves out, and the white balance that uses it.
#include <cmath>

#include <gtest/gtest.h>

#include "balance/balance.hpp"

namespace {

TEST(ShadesOfGrey, OneColourGivesItsLevelsAndTheirRatios)
{
    cv::Mat colour(3, 4, CV_8UC3, cv::Scalar(100, 150, 200));
    // Saturated pixels show the sensor's limit, not the light: left out.
    colour.at<cv::Vec3b>(1, 2) = {255, 255, 255};
    colour.at<cv::Vec3b>(2, 0) = {40, 255, 90};
    const kest::Balance balance = kest::shadesOfGrey(colour);
    EXPECT_NEAR(balance.means.blue, 100, 1e-9);
    EXPECT_NEAR(balance.means.green, 150, 1e-9);
    EXPECT_NEAR(balance.means.red, 200, 1e-9);
    EXPECT_EQ(balance.gains.red, 64);
    EXPECT_EQ(balance.gains.green, 64 * 200 / 150);
    EXPECT_EQ(balance.gains.blue, 64 * 200 / 100);
    EXPECT_EQ(balance.method, kest::BalanceMethod::ShadesOfGrey);
}

TEST(ShadesOfGrey, HigherPowersLeanTowardsTheBrightest)
{
    cv::Mat colour(1, 2, CV_8UC3);
    colour.at<cv::Vec3b>(0, 0) = {0, 100, 100};
    colour.at<cv::Vec3b>(0, 1) = {200, 100, 100};
    // Power 1 is the grey world (the plain mean); power 6 is 200 / 2^(1/6).
    EXPECT_NEAR(kest::shadesOfGrey(colour, 1).means.blue, 100, 1e-9);
    EXPECT_NEAR(kest::shadesOfGrey(colour).means.blue, 200 / std::pow(2.0, 1 / 6.0), 1e-9);
}

TEST(ShadesOfGrey, EverySaturatedFrameIsMeasuredWhole)
{
    const cv::Mat white(4, 4, CV_8UC3, cv::Scalar(255, 255, 255));
    const kest::Balance balance = kest::shadesOfGrey(white);
    EXPECT_EQ(balance.gains.red, 64);
    EXPECT_EQ(balance.gains.green, 64);
    EXPECT_EQ(balance.gains.blue, 64);
}

TEST(ShadesOfGrey, TheWhiteBalanceTakesItAndRefusesOnlyBlack)
{
    kest::BalanceOptions options;
    options.estimate = kest::BalanceEstimate::ShadesOfGrey;
    kest::OtsuStats stats{};
    EXPECT_FALSE(kest::whiteBalance(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0)), stats, options));
    // Clipped white has no bright region to measure, yet is balanced.
    const cv::Mat bluish(64, 64, CV_8UC3, cv::Scalar(250, 230, 210));
    EXPECT_FALSE(kest::whiteBalance(bluish, stats));
    const auto balance = kest::whiteBalance(bluish, stats, options);
    ASSERT_TRUE(balance);
    EXPECT_EQ(balance->method, kest::BalanceMethod::ShadesOfGrey);
    EXPECT_EQ(balance->gains.blue, 64);
    EXPECT_EQ(balance->gains.red, 64 * 250 / 210);
}

} // namespace
