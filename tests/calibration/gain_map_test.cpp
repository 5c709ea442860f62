// Dark subtraction, the two-point gain map at full depth, and correcting a
// frame with a map: hand-made values, rounding and saturation at 8 and 16
// bits, grey and alpha frames, the library's 8-bit colour map, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "calibration/calibration.hpp"
#include "flatfield/flatfield.hpp"
#include "support/same_bits.hpp"

namespace {

using kest::testing::sameBits;

// A one-row matrix of the given type holding the values in order.
cv::Mat rowOf(int type, const std::vector<double>& values)
{
    // The number of values must be a multiple of the channel count. They are laid out as doubles
    // first, so one list can serve each depth; the conversion then rounds and saturates to the
    // target.
    const int channels = CV_MAT_CN(type);
    cv::Mat row(1, static_cast<int>(values.size()) / channels, CV_64FC(channels));
    std::copy(values.begin(), values.end(), row.ptr<double>());
    cv::Mat typed;
    // Only the depth is passed on, since convertTo keeps the channel count of its source.
    row.convertTo(typed, CV_MAT_DEPTH(type));
    return typed;
}

// Integers of 8 and 16 bits and floats all widen to double without loss, so the results can be
// compared exactly.
std::vector<double> valuesOf(const cv::Mat& row)
{
    cv::Mat doubles;
    row.convertTo(doubles, CV_64F);
    return std::vector<double>(doubles.ptr<double>(), doubles.ptr<double>() + row.total() * row.channels());
}

TEST(SubtractDark, ClampsAtZeroAndKeepsTheDepth)
{
    cv::Mat frame = rowOf(CV_16UC1, {100, 5, 65535, 0});
    // The differences 5 - 10 and 0 - 65535 are the ones to clamp; in wrapping 16-bit arithmetic
    // they would come out as 65531 and 1.
    kest::subtractDark(frame, rowOf(CV_16UC1, {30, 10, 0, 65535}));
    EXPECT_EQ(frame.type(), CV_16UC1);
    EXPECT_EQ(valuesOf(frame), (std::vector<double>{70, 0, 65535, 0}));

    cv::Mat colour = rowOf(CV_8UC3, {9, 200, 255, 1, 2, 3});
    // Each channel is subtracted and clamped on its own: blue 9 - 10 gives 0 while green keeps 200
    // - 100 = 100.
    kest::subtractDark(colour, rowOf(CV_8UC3, {10, 100, 0, 1, 1, 1}));
    EXPECT_EQ(valuesOf(colour), (std::vector<double>{0, 100, 255, 0, 1, 2}));
}

TEST(SubtractDark, RefusesADarkOfAnotherSizeOrTypeAndLeavesTheFrame)
{
    cv::Mat frame(3, 4, CV_16UC3, cv::Scalar(7, 8, 9));
    const cv::Mat before = frame.clone();
    // The 4 x 3 dark has as many samples as the 3 x 4 frame, so the shape has to be compared. An
    // empty matrix is refused here, whereas applyGainMap() takes it to mean that there is no dark.
    for (const cv::Mat& dark : {cv::Mat(4, 3, CV_16UC3, cv::Scalar(1)), cv::Mat(3, 4, CV_8UC3, cv::Scalar(1)),
                                cv::Mat(3, 4, CV_16UC1, cv::Scalar(1)), cv::Mat()}) {
        EXPECT_FALSE(kest::isDarkFor(frame, dark));
        EXPECT_THROW(kest::subtractDark(frame, dark), cv::Exception);
    }
    // Checked after all the throws: a refusal must come before the first sample is changed.
    EXPECT_TRUE(sameBits(frame, before));
}

TEST(TwoPointGainMap, GreyAndSixteenBitGainsAreTheMeanOverTheSample)
{
    // Mean 200; the 0 counts in the mean and divides as 1.
    const cv::Mat grey = kest::twoPointGainMap(rowOf(CV_16UC1, {0, 100, 300, 400}));
    ASSERT_EQ(grey.type(), CV_32FC1);
    // The expected 2/3 passes through float because the map stores floats; the double quotient
    // would not compare equal.
    EXPECT_EQ(valuesOf(grey), (std::vector<double>{200, 2, static_cast<float>(200.0 / 300), 0.5}));

    // Channel means 30000, 3, 1.
    const cv::Mat colour = kest::twoPointGainMap(rowOf(CV_16UC3, {20000, 6, 0, 40000, 0, 2}));
    ASSERT_EQ(colour.type(), CV_32FC3);
    EXPECT_EQ(valuesOf(colour), (std::vector<double>{1.5, 0.5, 1, 0.75, 3, 0.5}));
}

TEST(TwoPointGainMap, EqualsTheLibraryMapOnEightBitLevelsAtEveryDepth)
{
    cv::RNG rng(21);
    cv::Mat flat(17, 23, CV_8UC3);
    rng.fill(flat, cv::RNG::UNIFORM, 0, 256);
    // Makes sure that a sample of 0, which divides as 1, occurs in all three channels whatever the
    // random fill gives.
    flat.at<cv::Vec3b>(2, 3) = {0, 0, 0};
    std::vector<float> library(flat.total() * 3);
    CKestImage object;
    ASSERT_EQ(object.Pt2FlatFielding(flat.data, library.data(), flat.cols, flat.rows, 3), 1);
    // Only a header over the vector, which must therefore stay alive and keep its size until the
    // comparisons are done.
    const cv::Mat expected(flat.size(), CV_32FC3, library.data());

    cv::Mat deep, withAlpha;
    // The levels stay 0 to 255 and only their storage widens. The mean and the samples are then
    // the same numbers, and so are the gains.
    flat.convertTo(deep, CV_16U);
    cv::cvtColor(flat, withAlpha, cv::COLOR_BGR2BGRA);
    // Alpha is 0 throughout, so a map that took it for a colour would differ; the expected map has
    // three channels even for a flat with four.
    withAlpha.forEach<cv::Vec4b>([](cv::Vec4b& pixel, const int*) { pixel[3] = 0; });
    const struct {
        const char* name;
        cv::Mat flat;
    } cases[] = {{"8-bit colour", flat}, {"16-bit colour", deep}, {"8-bit colour with alpha", withAlpha}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(sameBits(kest::twoPointGainMap(c.flat), expected));
    }
}

TEST(TwoPointGainMap, RefusesWhatIsNoFrame)
{
    for (const cv::Mat& flat :
         {cv::Mat(), cv::Mat(2, 2, CV_64FC3, cv::Scalar(1)), cv::Mat(2, 2, CV_8UC2, cv::Scalar(1))})
        EXPECT_THROW(kest::twoPointGainMap(flat), cv::Exception);
}

// The gains are listed per colour channel without alpha, so two BGRA pixels have eight samples but
// six gains. An empty dark means that none is subtracted.
struct ApplyCase {
    std::string name;
    int type;
    std::vector<double> frame, gain, dark, expected;
};

TEST(ApplyGainMap, RoundsHalfToEvenAndSaturatesToTheFrameDepth)
{
    // Halves show the rounding: 1.5 and 2.5 give 2, 3.5 gives 4, 500.5 gives 500 and 17.5 gives
    // 18. The dark comes off before the gain: (10 - 4) x 1.5 = 9, and 10 - 20 counts as 0. In the
    // alpha case the dark holds a 1 for alpha too, yet 40 stays 40.
    const std::vector<ApplyCase> cases = {
        {"8-bit grey", CV_8UC1, {3, 5, 200, 0, 255, 7}, {0.5, 0.5, 2, 9, 1, 0.5}, {}, {2, 2, 255, 0, 255, 4}},
        {"16-bit grey stays 16-bit",
         CV_16UC1,
         {40000, 3, 65535, 1001, 300, 1},
         {2, 0.5, 1, 0.5, 218.5, 0.4},
         {},
         {65535, 2, 65535, 500, 65535, 0}},
        {"16-bit colour",
         CV_16UC3,
         {1000, 2000, 3000, 60000, 7, 9},
         {1.5, 0.25, 1.0 / 3, 1.25, 2.5, 0.5},
         {},
         {1500, 500, 1000, 65535, 18, 4}},
        {"dark first, clamped at 0",
         CV_16UC1,
         {10, 10, 65535, 500},
         {3, 1.5, 1, 2},
         {20, 4, 65535, 100},
         {0, 9, 0, 800}},
        {"alpha is left as it is",
         CV_8UC4,
         {10, 20, 30, 40, 100, 100, 100, 255},
         {2, 2, 2, 0.5, 1, 3},
         {1, 1, 1, 1, 0, 0, 0, 0},
         {18, 38, 58, 40, 50, 100, 255, 255}},
        // Products of 2^31 and more (a dead pixel's gain of 40000 in a
        // 16-bit flat, a gain of 1e30) saturate like the others.
        {"products of 2^31 and more saturate",
         CV_16UC1,
         {65535, 60000, 1, 0},
         {40000, 1e30f, 3e9f, 1e30f},
         {},
         {65535, 65535, 65535, 0}},
        {"products of 2^31 and more saturate beside alpha",
         CV_8UC4,
         {255, 200, 1, 9},
         {1e10f, 4e7f, 3e9f},
         {},
         {255, 255, 255, 9}},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat frame = rowOf(c.type, c.frame);
        // gainChannels() turns the frame's channel count into the map's, which is 3 for a frame
        // with alpha.
        const cv::Mat gain = rowOf(CV_32FC(kest::gainChannels(CV_MAT_CN(c.type))), c.gain);
        kest::applyGainMap(frame, gain, c.dark.empty() ? cv::Mat() : rowOf(c.type, c.dark));
        EXPECT_EQ(frame.type(), c.type);
        EXPECT_EQ(valuesOf(frame), c.expected);
    }
}

// The plain rule, a sample at a time, for the row-wise correction to match.
template <typename Sample>
cv::Mat plainCorrection(const cv::Mat& frame, const cv::Mat& gain, const cv::Mat& dark)
{
    // Starting from a copy carries alpha over, because the innermost loop runs over the gain
    // channels only. Frame and map therefore advance by different steps, channels and gains.
    cv::Mat out = frame.clone();
    const int channels = frame.channels(), gains = gain.channels();
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            for (int c = 0; c < gains; ++c) {
                // Held as int so that the difference can go below 0 before it is clamped.
                int level = frame.ptr<Sample>(y)[x * channels + c];
                if (!dark.empty())
                    level = std::max(level - dark.ptr<Sample>(y)[x * channels + c], 0);
                // The product is formed in single precision on purpose: a double product could
                // fall on the other side of a half and round to another level.
                const float product = static_cast<float>(level) * gain.ptr<float>(y)[x * gains + c];
                const float top = std::numeric_limits<Sample>::max();
                // The limit is tested before the cast, because rounding goes through an int: 65535
                // x 40000 is about 2.6 x 10^9, beyond its range.
                out.ptr<Sample>(y)[x * channels + c] =
                    product >= top ? std::numeric_limits<Sample>::max() : cv::saturate_cast<Sample>(product);
            }
    return out;
}

TEST(ApplyGainMap, MatchesThePlainRuleOnRandomFrames)
{
    cv::RNG rng(31);
    for (int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4}) {
        for (bool withDark : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << type << (withDark ? " with dark" : ""));
            // Odd widths, so that rows do not end on a vector's length.
            cv::Mat frame(9, 53, type), dark(9, 53, type);
            // The upper bound of a uniform integer fill is exclusive, so 256 and 65536 allow the
            // full range of levels.
            const double top = CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536;
            rng.fill(frame, cv::RNG::UNIFORM, 0, top);
            // Darks up to an eighth of the range leave most samples positive and still push some
            // below 0 to be clamped.
            rng.fill(dark, cv::RNG::UNIFORM, 0, top / 8);
            cv::Mat gain(frame.size(), CV_32FC(kest::gainChannels(frame.channels())));
            // Gains up to 3 take levels above a third of the range past the top, so ordinary
            // saturation occurs as well.
            rng.fill(gain, cv::RNG::UNIFORM, 0.0, 3.0);
            // Gains that make products of 2^31 and more.
            for (int x = 20; x < 30; ++x)
                gain.ptr<float>(x % 9)[x] = x % 2 == 0 ? 1e30f : 5e9f;
            // Halves: 0.5 and 1.5 times odd levels.
            for (int x = 0; x < 20; ++x)
                gain.ptr<float>(x % 9)[x] = x % 2 == 0 ? 0.5f : 1.5f;
            if (!withDark)
                dark.release();
            // The correction works in place, and the untouched frame is still needed as input for
            // the plain rule.
            cv::Mat corrected = frame.clone();
            kest::applyGainMap(corrected, gain, dark);
            const cv::Mat expected = CV_MAT_DEPTH(type) == CV_8U
                                         ? plainCorrection<unsigned char>(frame, gain, dark)
                                         : plainCorrection<unsigned short>(frame, gain, dark);
            EXPECT_TRUE(sameBits(corrected, expected));
        }
    }
}

TEST(ApplyGainMap, AFlatCorrectedByItsOwnMapIsFlat)
{
    // A 16-bit flat falling off to 60 % in the corners.
    cv::Mat flat(48, 64, CV_16UC3);
    // The distance from the centre to a corner, 40 pixels, so that r stays below 1 at the pixel
    // centres.
    const double radius = std::hypot(32.0, 24.0);
    for (int y = 0; y < flat.rows; ++y)
        for (int x = 0; x < flat.cols; ++x) {
            const double r = std::hypot(x + 0.5 - 32, y + 0.5 - 24) / radius;
            // In a corner pixel r x r is about 0.965, which gives a level near 30700 against
            // nearly 50000 in the middle.
            const double level = 50000 * (1 - 0.4 * r * r);
            // The three factors give each channel its own mean, so a map built from a common mean
            // would fail below.
            flat.at<cv::Vec3w>(y, x) = {cv::saturate_cast<unsigned short>(level * 0.5),
                                        cv::saturate_cast<unsigned short>(level),
                                        cv::saturate_cast<unsigned short>(level * 0.8)};
        }
    const cv::Scalar means = cv::mean(flat);
    cv::Mat corrected = flat.clone();
    kest::applyGainMap(corrected, kest::twoPointGainMap(flat));
    for (int c = 0; c < 3; ++c) {
        cv::Mat channel;
        cv::extractChannel(corrected, channel, c);
        double low, high;
        cv::minMaxLoc(channel, &low, &high);
        // Sample x (mean / sample) is the mean apart from float error, and storing it rounds to a
        // whole level, so each result must be one of the two integers around the mean.
        EXPECT_GE(low, std::floor(means[c]));
        EXPECT_LE(high, std::ceil(means[c]));
    }
}

TEST(ApplyGainMap, CorrectsARegionOfALargerFrameOnly)
{
    cv::Mat whole(10, 12, CV_16UC1, cv::Scalar(100));
    // Shares the buffer of the whole frame, so the correction has to write through it without
    // allocating a new one.
    cv::Mat region = whole(cv::Rect(2, 3, 5, 4));
    const cv::Mat gains(20, 20, CV_32FC1, cv::Scalar(3));
    // The map is a region too, with its own row step, so neither matrix may be treated as packed.
    kest::applyGainMap(region, gains(cv::Rect(1, 1, 5, 4)));
    // 20 of the 120 pixels are tripled, 10000 + 6000 = 16000; a write outside the region would
    // change the sum.
    EXPECT_EQ(cv::sum(whole)[0], 100.0 * (120 - 20) + 300.0 * 20);
    EXPECT_EQ(cv::countNonZero(region != 300), 0);
}

TEST(ApplyGainMap, RefusesMapsAndDarksThatDoNotFitAndLeavesTheFrame)
{
    cv::Mat frame(4, 6, CV_16UC3, cv::Scalar(10, 20, 30));
    const cv::Mat before = frame.clone();
    const cv::Mat gain(4, 6, CV_32FC3, cv::Scalar(2, 2, 2));
    // The first four rows have a wrong map and no dark; the last two pair a fitting map with a
    // wrong dark, so the dark must also be checked before the frame is changed.
    const struct {
        const char* name;
        cv::Mat gain, dark;
    } cases[] = {
        {"map of another size", cv::Mat(6, 4, CV_32FC3, cv::Scalar(1)), {}},
        {"grey map for a colour frame", cv::Mat(4, 6, CV_32FC1, cv::Scalar(1)), {}},
        {"double gains", cv::Mat(4, 6, CV_64FC3, cv::Scalar(1)), {}},
        {"no map", cv::Mat(), {}},
        {"dark of another type", gain, cv::Mat(4, 6, CV_8UC3, cv::Scalar(1))},
        {"dark of another size", gain, cv::Mat(4, 5, CV_16UC3, cv::Scalar(1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(kest::applyGainMap(frame, c.gain, c.dark), cv::Exception);
    }
    EXPECT_TRUE(sameBits(frame, before));
    cv::Mat withAlpha(4, 6, CV_8UC4, cv::Scalar(1));
    // The map has as many channels as the frame, and that is the error: a frame with alpha takes
    // three gains a pixel.
    EXPECT_THROW(kest::applyGainMap(withAlpha, cv::Mat(4, 6, CV_32FC4, cv::Scalar(1))), cv::Exception)
        << "alpha takes no gain";
}

TEST(HasUsableGains, OnlyFinitePositiveFloatGains)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The usable values run from the smallest subnormal to the largest float. Negative zero
    // compares equal to zero and is refused with it, and NaN is refused with either sign.
    const struct {
        const char* name;
        float bad;
        bool usable;
    } cases[] = {{"tiny gain", 1e-30f, true},
                 {"large gain", 1e30f, true},
                 {"smallest subnormal", std::numeric_limits<float>::denorm_min(), true},
                 {"largest float", std::numeric_limits<float>::max(), true},
                 {"zero", 0.0f, false},
                 {"negative zero", -0.0f, false},
                 {"negative", -1.0f, false},
                 {"most negative", std::numeric_limits<float>::lowest(), false},
                 {"NaN", std::nanf(""), false},
                 {"negative NaN", -std::nanf(""), false},
                 {"infinite", inf, false},
                 {"minus infinity", -inf, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat gain(3, 4, CV_32FC3, cv::Scalar(1, 1, 1));
        // The last channel of the last pixel, with all other gains at 1: a scan that stopped short
        // would miss it, and the verdict depends on this value alone.
        gain.at<cv::Vec3f>(2, 3)[2] = c.bad;
        EXPECT_EQ(kest::hasUsableGains(gain), c.usable);
    }
    // A map without gains is not usable, although it holds no bad value.
    EXPECT_FALSE(kest::hasUsableGains(cv::Mat()));
    // All gains are 1 here, so the sample type alone causes the refusal.
    EXPECT_FALSE(kest::hasUsableGains(cv::Mat(2, 2, CV_64FC1, cv::Scalar(1))));
}

} // namespace
