// The background correction's options: the fitted padding, the levels, the
// background level, keeping weak colour, skipping the blur, and defaults that
// are the object's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "wavelet/wavelet.hpp"

namespace {

using kest::BackgroundOptions;
using kest::BackgroundOutcome;

std::string sizeName(int width, int height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

TEST(BackgroundOptions, FittedPadding)
{
    struct Case {
        int width, height, levels;
        // An empty `plain` size means the plane can't be flattened without fitting. isFlattenable
        // has to agree with that alone: it is false for 2592 x 1944 at four levels although a
        // fitted size exists.
        cv::Size plain, fitted;
    };
    // Fitting works in steps of 2^levels. With four levels the step is 16: 1944 / 16 = 121.5, so
    // the height grows to 122 x 16 = 1952, while 2592 = 162 x 16 stays. Where the plain size
    // already serves, it is kept, so 641 gives 648 and not 644, the nearer multiple of 4.
    const Case cases[] = {
        {640, 480, 2, {640, 480}, {640, 480}}, // the optimal sizes flatten: fit changes nothing
        {641, 480, 2, {648, 480}, {648, 480}}, // nor here, margin and all
        {2592, 1944, 4, {}, {2592, 1952}},     // 1944 is not a multiple of 16
        {4000, 3000, 4, {}, {4000, 3008}},     //
        {3264, 2448, 4, {}, {3264, 2448}},     // 3375 and 2500 are the optimal sizes
        {741, 500, 2, {}, {744, 500}},         // 750 is not a multiple of 4
        {4096, 16, 4, {}, {4096, 32}},         // a band at least two samples high
        {2592, 1944, 5, {}, {2592, 1952}},     // 2592 = 81 x 32
        {300, 5, 1, {}, {300, 6}},             //
        {2592, 1944, 0, {}, {}},               // no levels, nothing to flatten
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sizeName(c.width, c.height) + " at " + std::to_string(c.levels));
        EXPECT_EQ(kest::backgroundPadding(c.width, c.height, c.levels), c.plain);
        EXPECT_EQ(kest::backgroundPadding(c.width, c.height, c.levels, true), c.fitted);
        EXPECT_EQ(kest::isFlattenable(c.width, c.height, c.levels), !c.plain.empty());
    }
}

TEST(BackgroundOptions, LevelsAndRanges)
{
    // The limit leaves at least two samples a side in the coarsest band: 1944 / 2^9 is about 3.8,
    // but 1944 / 2^10 only 1.9.
    EXPECT_EQ(kest::maxBackgroundLevels(2592, 1944), 9); // 1944 >= 2^10
    EXPECT_EQ(kest::maxBackgroundLevels(4096, 16), 4);   // the default, above 16's 3
    EXPECT_EQ(kest::maxBackgroundLevels(300, 5), 1);
    struct Case {
        const char* name;
        BackgroundOptions options;
        bool valid;
    };
    // Entries 1 to 7 are replaced whole before an option is set, so nothing leaks from one case
    // into the next. The count of 8 has to grow with a new case, or the indexing runs past the
    // end.
    std::vector<Case> cases(8, {"", {}, true});
    cases[0].name = "defaults";
    cases[1] = {"levels at the most", {}, true};
    cases[1].options.levels = 9;
    cases[2] = {"levels beyond it", {}, false};
    cases[2].options.levels = 10;
    // Defaults pass while -1 fails, here and for the background below, so leaving an option unset
    // isn't the same as storing -1.
    cases[3] = {"negative levels", {}, false};
    cases[3].options.levels = -1;
    cases[4] = {"background 0", {}, true};
    cases[4].options.background = 0;
    cases[5] = {"background 256", {}, false};
    cases[5].options.background = 256;
    cases[6] = {"background -1", {}, false};
    cases[6].options.background = -1;
    cases[7] = {"the balance's clip", {}, false};
    cases[7].options.balance.clip = 300;
    for (const Case& c : cases)
        EXPECT_EQ(kest::isValidBackgroundOptions(c.options, 2592, 1944), c.valid) << c.name;
}

// Brightness = a ramp across the frame times a fine texture, in grey.
cv::Mat rampTimesTexture(int width, int height)
{
    // The ramp runs from 70 at the top left to 180 at the bottom right, and the texture swings it
    // by a quarter at most, so the peak is 225 and nothing clips. Both sides must be at least 2,
    // since the ramp divides by width - 1 and height - 1.
    cv::Mat grey(height, width, CV_8UC1);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // Opposite quadrants lie half a frame apart on both axes, so their means differ by
            // about 110 x 0.5 = 55, clear of the 40 the tests ask of an uneven image.
            const double ramp = 70.0 + 110.0 * (0.6 * c / (width - 1) + 0.4 * r / (height - 1));
            const double t = 0.25 * std::sin(2 * CV_PI * c / 12.0) * std::sin(2 * CV_PI * r / 10.0);
            grey.at<uchar>(r, c) = cv::saturate_cast<uchar>(ramp * (1.0 + t));
        }
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    return colour;
}

cv::Mat valueOf(const cv::Mat& colour)
{
    cv::Mat hsv, value;
    cv::cvtColor(colour, hsv, cv::COLOR_BGR2HSV);
    cv::extractChannel(hsv, value, 2);
    return value;
}

// The largest difference between the mean brightness of the four quadrants.
double quadrantSpread(const cv::Mat& colour)
{
    // q % 2 picks the column and q / 2 the row. With an odd side the last column or row falls
    // outside all four quadrants.
    const cv::Mat value = valueOf(colour);
    const int w = value.cols / 2, h = value.rows / 2;
    std::vector<double> means;
    for (int q = 0; q < 4; ++q)
        means.push_back(cv::mean(value(cv::Rect((q % 2) * w, (q / 2) * h, w, h)))[0]);
    return *std::max_element(means.begin(), means.end()) - *std::min_element(means.begin(), means.end());
}

struct Corrected {
    kest::BackgroundResult result;
    cv::Mat image;
};

// Works on a copy, because the correction rewrites its image in place and the tests pass the same
// input again with other options. The Otsu statistics start at zero for each call and are dropped
// afterwards.
Corrected correct(const cv::Mat& input, const BackgroundOptions& options)
{
    Corrected out{{}, input.clone()};
    kest::OtsuStats stats{};
    out.result = kest::backgroundCorrection(out.image, stats, options);
    return out;
}

// Four levels follow from the width (1296, 648, 324, 162), and 1944 isn't a multiple of 16. The
// default run therefore skips the flattening and reports an empty padded size, while fit pads the
// height to 1952 and levels the quadrants.
TEST(BackgroundOptions, FitFlattensACameraFrameTheObjectLeavesUneven)
{
    const cv::Mat input = rampTimesTexture(2592, 1944);
    ASSERT_GT(quadrantSpread(input), 40.0);

    const Corrected plain = correct(input, {});
    EXPECT_EQ(plain.result.outcome, BackgroundOutcome::NotFlattened);
    EXPECT_TRUE(plain.result.padded.empty());
    EXPECT_GT(quadrantSpread(plain.image), 40.0);

    BackgroundOptions options;
    options.fit = true;
    const Corrected fitted = correct(input, options);
    EXPECT_EQ(fitted.result.outcome, BackgroundOutcome::Corrected);
    EXPECT_TRUE(fitted.result.fitted);
    EXPECT_EQ(fitted.result.levels, 4);
    EXPECT_EQ(fitted.result.padded, cv::Size(2592, 1952));
    EXPECT_LE(quadrantSpread(fitted.image), 2.0);
}

// A colourful, unevenly lit scene with a bright region for the balance.
cv::Mat scene(int width, int height)
{
    // The seed depends only on the size, so a repeated call gives the same image. One grain value
    // serves all three channels of a pixel, which varies the brightness but hardly the colour
    // differences.
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(width * 7919 + height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const double light = 0.6 + 0.4 * c / width;
            const double grain = rng.uniform(-12.0, 12.0);
            image.at<cv::Vec3b>(r, c) = cv::Vec3b(cv::saturate_cast<uchar>(light * 70 + grain),
                                                  cv::saturate_cast<uchar>(light * 90 + grain),
                                                  cv::saturate_cast<uchar>(light * 100 + grain));
        }
    // At 170 to 200 this block stands clear of the ground, which stays at or below 112.
    image(cv::Rect(width / 3, height / 4, width / 3, height / 2)).setTo(cv::Scalar(170, 190, 200));
    image(cv::Rect(width / 12, height / 8, width / 6, height / 4)).setTo(cv::Scalar(60, 150, 70));
    return image;
}

TEST(BackgroundOptions, DefaultsAndFitWhereTheObjectFlattensGiveTheObjectsResult)
{
    const cv::Size sizes[] = {{640, 480}, {641, 480}, {257, 10}, {1000, 750}, {256, 256}};
    cv::Mat random(480, 641, CV_8UC3);
    cv::randu(random, 0, 256);
    for (const cv::Size size : sizes) {
        for (const bool isRandom : {false, true}) {
            if (isRandom && size != cv::Size(641, 480))
                continue;
            SCOPED_TRACE(sizeName(size.width, size.height) + (isRandom ? " random" : ""));
            const cv::Mat input = isRandom ? random : scene(size.width, size.height);
            cv::Mat expected = input.clone();
            CKestImage object;
            // The method takes a bare pointer and no row step, so the pixels must lie in one
            // unbroken block, which clone() gives. It overwrites them, so `expected` holds the
            // object's result from here on.
            const int done = object.DWTBkgndCorrect(expected.data, input.cols, input.rows, 3);
            const bool flattens =
                kest::isFlattenable(input.cols, input.rows, kest::backgroundLevels(input.cols, input.rows));
            for (const bool fit : {false, true}) {
                // Where the object doesn't flatten, fitting may give a different picture, so the
                // two can be compared only at sizes it flattens.
                if (fit && !flattens)
                    continue;
                BackgroundOptions options;
                options.fit = fit;
                const Corrected actual = correct(input, options);
                EXPECT_EQ(kest::isBackgroundDone(actual.result.outcome), done == 1);
                // `fitted` tells whether a fitted size was used, not whether it was asked for: it
                // stays false with fit on, since the plain padding was enough.
                EXPECT_FALSE(actual.result.fitted);
                EXPECT_EQ(cv::norm(actual.image, expected, cv::NORM_INF), 0.0) << "fit " << fit;
            }
        }
    }
}

// A bright-field slide: a neutral, unevenly lit background (about 150 to 225)
// with small stained cells.
cv::Mat slide(int width, int height, cv::Mat& cells)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(11);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // Light climbs from 0.68 to just under 1, so red goes from about 153 to 225. The upper
            // bound of rng.uniform is excluded, which makes the grain -2 to 2.
            const double light = 0.68 + 0.32 * (0.5 * c / width + 0.5 * r / height);
            const int grain = rng.uniform(-2, 3);
            image.at<cv::Vec3b>(r, c) = cv::Vec3b(cv::saturate_cast<uchar>(215 * light + grain),
                                                  cv::saturate_cast<uchar>(220 * light + grain),
                                                  cv::saturate_cast<uchar>(225 * light + grain));
        }
    cells = cv::Mat::zeros(height, width, CV_8UC1);
    for (int i = 0; i < 120; ++i) {
        // One draw per statement: C++ leaves the order of a call's arguments
        // to the compiler (g++ and clang++ differ).
        const int y = rng.uniform(10, height - 10);
        const int x = rng.uniform(10, width - 10);
        const cv::Point centre(x, y);
        const int radius = rng.uniform(3, 6);
        cv::circle(image, centre, radius, cv::Scalar(150, 90, 160), cv::FILLED);
        // The mask disc reaches 6 pixels beyond the cell, to keep the blurred rim around it out of
        // the background's mean.
        cv::circle(cells, centre, radius + 6, cv::Scalar(255), cv::FILLED);
    }
    return image;
}

TEST(BackgroundOptions, BackgroundLevelTurnsASlideWhite)
{
    cv::Mat cells;
    const cv::Mat input = slide(1280, 960, cells);
    BackgroundOptions options;
    options.background = 235;
    const Corrected white = correct(input, options);
    ASSERT_EQ(white.result.outcome, BackgroundOutcome::Corrected);
    const Corrected plain = correct(input, {});
    // Each channel of the background, away from the cells, in each quadrant.
    const int w = input.cols / 2, h = input.rows / 2;
    for (int q = 0; q < 4; ++q) {
        SCOPED_TRACE(q);
        const cv::Rect quadrant((q % 2) * w, (q / 2) * h, w, h);
        const cv::Mat background = cells(quadrant) == 0;
        const cv::Scalar level = cv::mean(white.image(quadrant), background);
        const cv::Scalar mean = cv::mean(plain.image(quadrant), background);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(level[c], 235.0, 3.0) << "channel " << c;
            EXPECT_LT(mean[c], 215.0) << "channel " << c;
        }
    }
}

TEST(BackgroundOptions, ConstantPlaneTakesTheBackgroundLevel)
{
    for (const int level : {0, 17, 128, 235, 255}) {
        SCOPED_TRACE(level);
        // 90 is none of the levels tried, so a plane left alone would fail. The width of 641
        // brings a margin into play, and 0 and 255 try both ends of the range.
        cv::Mat value(480, 641, CV_8UC1, cv::Scalar(90));
        BackgroundOptions options;
        options.background = level;
        ASSERT_TRUE(kest::flattenBackground(value, 2, options));
        EXPECT_EQ(cv::countNonZero(value != level), 0);
    }
}

// A photograph-like scene with weak colour in the ground, and a saturated
// patch.
cv::Mat weaklyColoured()
{
    cv::Mat image = scene(640, 480);
    image(cv::Rect(420, 300, 120, 100)).setTo(cv::Scalar(40, 60, 200));
    return image;
}

cv::Mat saturationOf(const cv::Mat& colour)
{
    cv::Mat hsv, saturation;
    cv::cvtColor(colour, hsv, cv::COLOR_BGR2HSV);
    cv::extractChannel(hsv, saturation, 1);
    return saturation;
}

TEST(BackgroundOptions, KeepColourLeavesSaturationAlone)
{
    const cv::Mat input = weaklyColoured();
    // The saturation after the white balance, which the correction starts from.
    cv::Mat balanced = input.clone();
    kest::OtsuStats stats{};
    // The balance is repeated by hand, measuring first and then applying the gains. Comparing with
    // the raw input instead would count the gains' own effect on saturation as an error.
    const auto balance = kest::whiteBalance(balanced, stats);
    ASSERT_TRUE(balance);
    kest::applyGains(balanced, balance->gains);
    const cv::Mat before = saturationOf(balanced);

    BackgroundOptions options;
    options.keepColour = true;
    options.noBlur = true;
    const Corrected kept = correct(input, options);
    ASSERT_EQ(kept.result.outcome, BackgroundOutcome::Corrected);
    const Corrected plain = correct(input, {});

    const cv::Mat wasColoured = before > 0;
    const int coloured = cv::countNonZero(wasColoured);
    // The object clears most of the ground's weak colour...
    EXPECT_GT(cv::countNonZero((saturationOf(plain.image) == 0) & wasColoured), coloured / 2);
    // ...keep_colour leaves every saturation as it was, to the rounding of
    cv::Mat difference;
    cv::absdiff(saturationOf(kept.image), before, difference);
    // the way back from HSV (8-bit colours of darker pixels hold fewer
    // saturations).
    EXPECT_LT(cv::mean(difference)[0], 1.5);
    EXPECT_LT(cv::countNonZero(difference > 4), static_cast<int>(difference.total() / 1000));
    EXPECT_EQ(cv::countNonZero((saturationOf(kept.image) == 0) & wasColoured), 0);

    // Without the blur the brightness is the flattened value plane itself.
    cv::Mat value = valueOf(balanced);
    // The level count must match the one the correction picks for itself: 640, 320, 160 is two
    // halvings.
    ASSERT_TRUE(kest::flattenBackground(value, 2));
    EXPECT_EQ(cv::norm(valueOf(kept.image), value, cv::NORM_INF), 0.0);
}

TEST(BackgroundOptions, MoreLevelsKeepMoreStructure)
{
    // The texture's period is 10 to 12 pixels: one level (bands of 2 pixels)
    // flattens it too, six (64 pixels) keep it and still flatten the ramp.
    const cv::Mat input = rampTimesTexture(1280, 960);
    cv::Mat inputValue;
    valueOf(input).convertTo(inputValue, CV_32F);
    cv::Mat smoothInput;
    // A sigma of 30 spans several periods of the texture, so the blur keeps the ramp and the
    // subtraction leaves the texture. The output goes through the same steps below, so the two
    // stay comparable.
    cv::GaussianBlur(inputValue, smoothInput, {0, 0}, 30);
    const cv::Mat textureIn = inputValue - smoothInput;
    struct Case {
        int levels;
        double minTexture, maxTexture;
    };
    for (const Case& c : {Case{1, 0.0, 0.5}, Case{3, 0.75, 1.0}, Case{6, 0.75, 1.0}}) {
        SCOPED_TRACE(c.levels);
        BackgroundOptions options;
        options.levels = c.levels;
        const Corrected out = correct(input, options);
        ASSERT_EQ(out.result.outcome, BackgroundOutcome::Corrected);
        EXPECT_EQ(out.result.levels, c.levels);
        EXPECT_LE(quadrantSpread(out.image), 2.0);
        cv::Mat value;
        valueOf(out.image).convertTo(value, CV_32F);
        cv::Mat smooth;
        cv::GaussianBlur(value, smooth, {0, 0}, 30);
        const cv::Mat textureOut = value - smooth;
        // The share of the input's texture left in the output, as a least-squares factor: 1 for an
        // identical texture, 0.5 for one at half strength, near 0 when it is gone. Unlike a
        // correlation, it falls with the amplitude.
        const double kept = textureOut.dot(textureIn) / textureIn.dot(textureIn);
        EXPECT_GE(kept, c.minTexture);
        EXPECT_LE(kept, c.maxTexture);
    }
}

} // namespace
