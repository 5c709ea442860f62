// The flat fielding's options: the gain cap, the grey or colour mode, the
// shading-only targets, and defaults that are the object's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "flatfield/flatfield.hpp"
#include "support/same_bits.hpp"

namespace {

using kest::testing::sameBits;

using kest::FlatFieldMode;
using kest::FlatFieldOptions;

// A field of the given colour under a radial fall-off to `corner` of the
// centre in the corners, with grain of +-grain levels per channel and a few
// dark objects.
cv::Mat field(int width, int height, const cv::Vec3d& colour, double corner, int grain, bool objects)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(width + 31 * height);
    const double far = std::hypot(width / 2.0, height / 2.0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double r = std::hypot(x + 0.5 - width / 2.0, y + 0.5 - height / 2.0) / far;
            const double light = 1.0 - (1.0 - corner) * r * r;
            cv::Vec3b& pixel = image.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c)
                pixel[c] = cv::saturate_cast<uchar>(colour[c] * light +
                                                    (grain ? rng.uniform(-grain, grain + 1) : 0));
        }
    if (objects) {
        cv::circle(image, {width / 4, height / 3}, width / 12, cv::Scalar(20, 25, 30), cv::FILLED);
        cv::circle(image, {2 * width / 3, 2 * height / 3}, width / 14, cv::Scalar(40, 30, 140), cv::FILLED);
    }
    return image;
}

struct Map {
    std::optional<cv::Scalar> targets;
    cv::Mat gains;
};

Map gainsOf(const cv::Mat& image, const FlatFieldOptions& options)
{
    Map map{std::nullopt, cv::Mat(image.size(), CV_32FC3, cv::Scalar::all(-1))};
    kest::OtsuStats stats{};
    map.targets = kest::flatFieldGains(image, map.gains, cv::Scalar(1, 2, 3, 4), stats, options);
    return map;
}

TEST(FlatFieldOptions, DefaultsGiveTheObjectsResult)
{
    cv::Mat random(150, 230, CV_8UC3);
    cv::randu(random, 0, 256);
    for (const cv::Mat& image : {field(300, 200, {170, 185, 200}, 0.5, 4, true), random}) {
        CKestImage object;
        cv::Mat expected(image.size(), CV_32FC3, cv::Scalar::all(-1));
        const int result =
            object.DFTFlatFielding(image.data, expected.ptr<float>(), image.cols, image.rows, 3);
        cv::Mat gains(image.size(), CV_32FC3, cv::Scalar::all(-1));
        kest::OtsuStats stats{};
        const auto means = kest::flatFieldGains(image, gains, {0, 0, 0, 0}, stats, FlatFieldOptions{});
        ASSERT_EQ(means.has_value(), result == 1);
        EXPECT_TRUE(sameBits(gains, expected));
        if (means) {
            EXPECT_EQ((*means)[0], object.m_dMeanB);
            EXPECT_EQ((*means)[2], object.m_dMeanR);
        }
    }
}

TEST(FlatFieldOptions, MaxGainCapsEveryGainAndNothingElse)
{
    // Corners at 10 % of the centre and dark objects: gains well above 4.
    const cv::Mat image = field(400, 300, {160, 180, 200}, 0.1, 3, true);
    const Map free = gainsOf(image, {});
    ASSERT_TRUE(free.targets);
    double largest = 0;
    cv::minMaxLoc(free.gains.reshape(1), nullptr, &largest);
    ASSERT_GT(largest, 4.0);
    for (const double cap : {4.0, 1.5, 1.2}) {
        SCOPED_TRACE(cap);
        FlatFieldOptions options;
        options.maxGain = cap;
        const Map capped = gainsOf(image, options);
        ASSERT_TRUE(capped.targets);
        EXPECT_EQ(*capped.targets, *free.targets);
        // Exactly the free map with its gains above the cap lowered to it:
        // to the float below 1.2, which as a float would lie above it.
        const float below = static_cast<float>(cap) > cap ? std::nextafter(static_cast<float>(cap), 0.0f)
                                                          : static_cast<float>(cap);
        const cv::Mat expected = cv::min(free.gains, below);
        EXPECT_TRUE(sameBits(capped.gains, expected));
        double highest = 0;
        cv::minMaxLoc(capped.gains.reshape(1), nullptr, &highest);
        EXPECT_LE(highest, cap);
    }
}

TEST(FlatFieldOptions, ModeChoosesTheIllumination)
{
    // A grey frame with a little grain in each channel: its mean saturation
    // is above 4 after the balance, so the object takes the colour case.
    const cv::Mat tinted = field(512, 512, {176, 180, 184}, 0.6, 6, false);
    cv::Mat colourless = field(512, 512, {180, 180, 180}, 0.6, 0, false);
    cv::circle(colourless, {200, 150}, 40, cv::Scalar::all(50), cv::FILLED);
    struct Case {
        const char* name;
        const cv::Mat& image;
        FlatFieldMode mode;
        bool grey;
    };
    const Case cases[] = {
        {"tinted, auto", tinted, FlatFieldMode::Auto, false},
        {"tinted, grey", tinted, FlatFieldMode::Grey, true},
        {"colourless, auto", colourless, FlatFieldMode::Auto, true},
        {"colourless, colour", colourless, FlatFieldMode::Colour, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat colour = c.image.clone();
        cv::Mat blue, mask(512, 512, CV_8UC1);
        cv::extractChannel(colour, blue, 0);
        kest::OtsuStats stats{};
        FlatFieldOptions options;
        options.mode = c.mode;
        const auto setup = kest::prepareFlatField(colour, mask, blue, {}, stats, options);
        ASSERT_TRUE(setup);
        EXPECT_EQ(setup->grey, c.grey);
    }
}

int unequalSamples(const cv::Mat& gains)
{
    cv::Mat planes[3];
    cv::split(gains, planes);
    return cv::countNonZero(planes[0] != planes[1]) + cv::countNonZero(planes[0] != planes[2]);
}

TEST(FlatFieldOptions, GreyModeGivesThreeEqualPlanesOnATintedFrame)
{
    const cv::Mat tinted = field(360, 240, {176, 180, 184}, 0.6, 6, false);
    EXPECT_GT(unequalSamples(gainsOf(tinted, {}).gains), 0);
    FlatFieldOptions options;
    options.mode = FlatFieldMode::Grey;
    const Map grey = gainsOf(tinted, options);
    ASSERT_TRUE(grey.targets);
    EXPECT_EQ(unequalSamples(grey.gains), 0);
}

TEST(FlatFieldOptions, ShadingOnlyKeepsAChannelDarkEverywhere)
{
    // No blue and no red anywhere: their mean light is 0, and their gains
    // stay 1 instead of falling to 0.
    cv::Mat image(1, 2, CV_8UC3, cv::Scalar(0, 0, 0));
    image.at<cv::Vec3b>(0, 1) = {0, 240, 0};
    FlatFieldOptions options;
    options.shadingOnly = true;
    const Map shading = gainsOf(image, options);
    ASSERT_TRUE(shading.targets);
    EXPECT_EQ((*shading.targets)[0], 1.0);
    EXPECT_EQ((*shading.targets)[2], 1.0);
    EXPECT_GT((*shading.targets)[1], 100.0);
    cv::Mat planes[3];
    cv::split(shading.gains, planes);
    for (const int c : {0, 2}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(cv::countNonZero(planes[c] != 1.0f), 0);
    }
}

TEST(FlatFieldOptions, ShadingOnlyKeepsEachChannelsLevel)
{
    // A cast field with dark objects: the object's targets are the bright
    // regions' levels, the shading-only ones each channel's mean light.
    const cv::Mat image = field(320, 240, {120, 180, 210}, 0.5, 3, true);
    const Map balanced = gainsOf(image, {});
    FlatFieldOptions options;
    options.shadingOnly = true;
    const Map shading = gainsOf(image, options);
    ASSERT_TRUE(balanced.targets && shading.targets);
    cv::Mat balancedPlanes[3], shadingPlanes[3];
    cv::split(balanced.gains, balancedPlanes);
    cv::split(shading.gains, shadingPlanes);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        // The same shape: a constant ratio, to float rounding.
        cv::Mat ratio = shadingPlanes[c] / balancedPlanes[c];
        double low, high;
        cv::minMaxLoc(ratio, &low, &high);
        EXPECT_LT(high / low - 1.0, 1e-6);
        cv::Mat channel, level, balancedLevel;
        cv::extractChannel(image, channel, c);
        channel.convertTo(channel, CV_32F);
        level = channel.mul(shadingPlanes[c]);
        balancedLevel = channel.mul(balancedPlanes[c]);
        // The corrected channel keeps its mean, where the object's targets
        // lift it to the bright regions' level.
        const double mean = cv::mean(channel)[0];
        EXPECT_NEAR(cv::mean(level)[0], mean, 0.01 * mean);
        EXPECT_GT(cv::mean(balancedLevel)[0], 1.08 * mean);
    }
}

double medianGain(const cv::Mat& gains)
{
    std::vector<float> values(gains.begin<float>(), gains.end<float>());
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

TEST(FlatFieldOptions, GreyAtItsOwnLevelKeepsTheFramesLight)
{
    // A warm field (blue the dimmest plane) with dark objects: the object's
    // grey case divides the balanced green level by the blue plane's light,
    // the hosts' keeps gains about 1, equal in the three channels; the
    // colour case does not read the option.
    const cv::Mat image = field(320, 240, {110, 170, 215}, 0.6, 3, true);
    FlatFieldOptions options;
    options.mode = FlatFieldMode::Grey;
    const Map object = gainsOf(image, options);
    options.greyOwnLevel = true;
    const Map own = gainsOf(image, options);
    ASSERT_TRUE(object.targets && own.targets);
    EXPECT_GT(medianGain(object.gains.reshape(1)), 1.3);
    EXPECT_NEAR(medianGain(own.gains.reshape(1)), 1.0, 0.05);
    cv::Mat planes[3];
    cv::split(own.gains, planes);
    EXPECT_EQ(cv::norm(planes[0], planes[1], cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(planes[0], planes[2], cv::NORM_INF), 0.0);

    options.mode = FlatFieldMode::Colour;
    const Map colourOwn = gainsOf(image, options);
    options.greyOwnLevel = false;
    EXPECT_TRUE(sameBits(colourOwn.gains, gainsOf(image, options).gains));
}

TEST(FlatFieldOptions, NamesAndRanges)
{
    for (const FlatFieldMode m : {FlatFieldMode::Auto, FlatFieldMode::Grey, FlatFieldMode::Colour})
        EXPECT_EQ(kest::parseFlatFieldMode(kest::flatFieldModeName(m)), m);
    EXPECT_EQ(kest::parseFlatFieldMode("gray"), FlatFieldMode::Grey);
    EXPECT_EQ(kest::parseFlatFieldMode("color"), FlatFieldMode::Colour);
    EXPECT_FALSE(kest::parseFlatFieldMode("Grey"));
    for (const double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        FlatFieldOptions options;
        options.maxGain = bad;
        EXPECT_FALSE(kest::isValidFlatFieldOptions(options)) << bad;
    }
    EXPECT_TRUE(kest::isValidFlatFieldOptions({}));
}

} // namespace
