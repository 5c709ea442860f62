// The tone curves at 16 bits and float: the tables' formulas on the 8-bit
// scale taken as continuous, rounded once at 16 bits, not rounded or clipped
// in float; grey frames take gamma and contrast only.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "support/same_bits.hpp"
#include "support/thread_counts.hpp"
#include "tone/tone.hpp"

namespace {

// Drives kest::applyTone, which works in place, on small frames built by hand and compares the
// samples with values worked out in the tests. Each test sets only the ToneSettings fields it is
// about and leaves the others at their defaults. A larger random frame then goes through several
// thread counts, and the last test covers settings and depths that are refused. greyRow16 makes
// the one-row 16-bit frames; its levels must lie in 0 to 65535, because the cast would wrap
// others.
cv::Mat greyRow16(std::initializer_list<int> levels)
{
    cv::Mat row(1, static_cast<int>(levels.size()), CV_16UC1);
    int x = 0;
    for (const int level : levels)
        row.at<unsigned short>(0, x++) = static_cast<unsigned short>(level);
    return row;
}

TEST(ToneDepth, SixteenBitCurvesAreTheFormulasRoundedOnce)
{
    kest::ToneSettings gamma;
    gamma.gamma = 0.5f;
    cv::Mat row = greyRow16({0, 1, 32768, 65535});
    kest::applyTone(row, gamma);
    // Gamma 0.5 means the exponent 1 / 0.5 = 2: level 32768 goes to 32768 x 32768 / 65535 =
    // 16384.25, stored as 16384, and level 1 falls to 0.
    for (const auto& [in, x] : {std::pair{1, 1}, {32768, 2}})
        EXPECT_EQ(row.at<unsigned short>(0, x), std::lround(65535.0 * std::pow(in / 65535.0, 2.0)));
    EXPECT_EQ(row.at<unsigned short>(0, 0), 0);
    EXPECT_EQ(row.at<unsigned short>(0, 3), 65535);

    // The contrast table's knee, 128 of 8 bits, is 128 x 257 at 16: it stays;
    // the steepest table drives the rest to black and white.
    kest::ToneSettings table;
    table.contrastTable = 100;
    // Setting 100 has a slope of 128 about the knee at 32896. One step above it lands 128 steps
    // higher, at 33024, while 30000 and 36000 overshoot the scale and are clamped.
    row = greyRow16({128 * 257, 128 * 257 + 1, 30000, 36000});
    kest::applyTone(row, table);
    EXPECT_EQ(row.at<unsigned short>(0, 0), 128 * 257);
    EXPECT_EQ(row.at<unsigned short>(0, 1), std::lround((((128 * 257 + 1) / 257.0 - 128) * 128 + 128) * 257));
    EXPECT_EQ(row.at<unsigned short>(0, 2), 0);
    EXPECT_EQ(row.at<unsigned short>(0, 3), 65535);

    // The hosts' curve keeps black and white and mid-grey's neighbours apart.
    kest::ToneSettings curve;
    curve.contrast = 2.0;
    row = greyRow16({0, 32767, 32768, 65535});
    kest::applyTone(row, curve);
    EXPECT_EQ(row.at<unsigned short>(0, 0), 0);
    EXPECT_EQ(row.at<unsigned short>(0, 3), 65535);
    EXPECT_GE(row.at<unsigned short>(0, 2) - row.at<unsigned short>(0, 1), 1);
}

TEST(ToneDepth, GainsAndSaturationFollowTheChannelOrder)
{
    kest::ToneSettings settings;
    settings.gains = std::array<int, 3>{128, 64, 32}; // red x 2, green x 1, blue x 0.5
    // A gain of 64 is one. Blue 1001 x 0.5 = 500.5 rounds to the even 500, and red 40000 x 2 =
    // 80000 saturates at 65535.
    cv::Mat bgr(1, 1, CV_16UC3, cv::Scalar(1001, 1001, 40000));
    kest::applyTone(bgr, settings);
    EXPECT_EQ(bgr.at<cv::Vec3w>(0, 0), cv::Vec3w(500, 1001, 65535));
    cv::Mat rgb(1, 1, CV_32FC3, cv::Scalar(0.75, 0.5, 0.25));
    // With true the first channel is taken as red, so 0.75 doubles to 1.5, which float keeps above
    // 1.
    kest::applyTone(rgb, settings, true);
    EXPECT_EQ(rgb.at<cv::Vec3f>(0, 0), cv::Vec3f(1.5f, 0.5f, 0.125f));

    // No saturation: every channel at the pixel's grey; double: twice as far.
    kest::ToneSettings grey;
    grey.saturation = 0;
    cv::Mat colour(1, 1, CV_16UC3, cv::Scalar(1000, 2000, 3000));
    cv::Mat expected;
    cv::cvtColor(colour, expected, cv::COLOR_BGR2GRAY);
    kest::applyTone(colour, grey);
    const unsigned short level = expected.at<unsigned short>(0, 0);
    EXPECT_EQ(colour.at<cv::Vec3w>(0, 0), cv::Vec3w(level, level, level));
    kest::ToneSettings twice;
    // The factor is 255 / 128, about 1.99, just short of double, so the checks ask only for the
    // direction of the move.
    twice.saturation = 256 - 1;
    cv::Mat light(1, 1, CV_32FC3, cv::Scalar(0.5, 1.0, 1.5));
    kest::applyTone(light, twice);
    const cv::Vec3f out = light.at<cv::Vec3f>(0, 0);
    EXPECT_GT(out[2], 1.5f);
    EXPECT_LT(out[0], 0.5f);
}

TEST(ToneDepth, FloatKeepsWhatLiesBeyondTheScaleAndMakesNoNaN)
{
    kest::ToneSettings settings;
    settings.gamma = 0.8f;
    settings.contrastTable = 0; // flat: every sample at 128 / 255
    cv::Mat row(1, 4, CV_32FC1);
    row.at<float>(0, 0) = -0.5f;
    row.at<float>(0, 1) = 0.25f;
    row.at<float>(0, 2) = 2.0f;
    // Infinity is the hard sample here: a slope of 0 times infinity would be NaN.
    row.at<float>(0, 3) = std::numeric_limits<float>::infinity();
    kest::applyTone(row, settings);
    for (int x = 0; x < 4; ++x)
        EXPECT_FLOAT_EQ(row.at<float>(0, x), 128.0f / 255.0f);

    kest::ToneSettings gamma;
    gamma.gamma = 0.5f;
    // Squaring -0.5 directly would give +0.25, so the sign has to be carried around the power.
    row.at<float>(0, 0) = -0.5f;
    row.at<float>(0, 1) = 0.25f;
    row.at<float>(0, 2) = 2.0f;
    row.at<float>(0, 3) = 0.0f;
    kest::applyTone(row, gamma);
    EXPECT_FLOAT_EQ(row.at<float>(0, 0), -0.25f); // odd about 0: no NaN
    EXPECT_FLOAT_EQ(row.at<float>(0, 1), 0.0625f);
    EXPECT_FLOAT_EQ(row.at<float>(0, 2), 4.0f);
    EXPECT_FLOAT_EQ(row.at<float>(0, 3), 0.0f);
}

TEST(ToneDepth, EveryThreadCountGivesThePlainLoopsResult)
{
    kest::ToneSettings settings;
    settings.gains = std::array<int, 3>{80, 64, 50};
    settings.gamma = 1.3f;
    settings.contrast = 1.4;
    settings.saturation = 150;
    cv::RNG rng(7);
    for (const int depth : {CV_16U, CV_32F}) {
        cv::Mat frame(300, 400, CV_MAKETYPE(depth, 3));
        rng.fill(frame, cv::RNG::UNIFORM, 0, depth == CV_16U ? 65536 : 1.5);
        const int threads = cv::getNumThreads();
        // The reference is made on one thread. The pool's size is put back before
        // atEveryThreadCount, which takes the size it finds as the default to test and restore.
        cv::setNumThreads(1);
        cv::Mat plain = frame.clone();
        kest::applyTone(plain, settings);
        cv::setNumThreads(threads);
        kest::testing::atEveryThreadCount([&] {
            cv::Mat split = frame.clone();
            kest::applyTone(split, settings);
            EXPECT_TRUE(kest::testing::sameBits(split, plain));
        });
    }
}

TEST(ToneDepth, RefusesBothContrastsAndOtherDepths)
{
    kest::ToneSettings both;
    both.contrast = 1.2;
    both.contrastTable = 60;
    EXPECT_FALSE(kest::isToneSettings(both));
    cv::Mat frame(2, 2, CV_16UC3, cv::Scalar(5));
    EXPECT_THROW(kest::applyTone(frame, both), cv::Exception);
    // These settings are valid, so only the signed depth can be the cause of the refusal.
    kest::ToneSettings gamma;
    gamma.gamma = 1.2f;
    cv::Mat signedFrame(2, 2, CV_16SC3, cv::Scalar(5));
    EXPECT_THROW(kest::applyTone(signedFrame, gamma), cv::Exception);
}

} // namespace
