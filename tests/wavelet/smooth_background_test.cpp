// The smooth-surface background correction: a known light divided out at
// every depth, objects ignored, black and colour kept, the level asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "frame/operation.hpp"
#include "wavelet/smooth_background.hpp"

namespace {

using kest::SmoothBackgroundOptions;

// The light of an off-centre lamp, 1 at (0.2, -0.15) across the frame and
// falling to about 0.4 in the far corner: its logarithm is a quadratic.
float lightAt(int x, int y, int width, int height)
{
    const double u = (x + 0.5) / width - 0.5, v = (y + 0.5) / height - 0.5;
    return float(std::exp(-((u - 0.2) * (u - 0.2) + (v + 0.15) * (v + 0.15)) / 1.0));
}

// A bright-field slide: a background of 200 (of 255) with dark round cells of
// 60, a few of them red, scaled to the depth, under the lamp's light.
struct Slide {
    cv::Mat clean, lit;
};

Slide slide(int depth, int width = 320, int height = 240)
{
    cv::Mat clean(height, width, CV_32FC3, cv::Scalar::all(200));
    for (int i = 0; i < 40; ++i) {
        const cv::Point centre((37 * i) % width, (53 * i + 11) % height);
        const cv::Scalar colour = i % 4 == 0 ? cv::Scalar(40, 40, 150) : cv::Scalar::all(60);
        cv::circle(clean, centre, 6 + i % 5, colour, cv::FILLED);
    }
    cv::Mat lit = clean.clone();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            lit.at<cv::Vec3f>(y, x) *= lightAt(x, y, width, height);
    const double scale = depth == CV_8U ? 1.0 : depth == CV_16U ? 65535.0 / 255 : 1.0 / 255;
    Slide out;
    clean.convertTo(out.clean, CV_MAKETYPE(depth, 3), scale);
    lit.convertTo(out.lit, CV_MAKETYPE(depth, 3), scale);
    return out;
}

TEST(SmoothBackground, DividesOutAKnownLightAtEveryDepth)
{
    for (const int depth : {CV_8U, CV_16U, CV_32F}) {
        SCOPED_TRACE(depth);
        const double unit = depth == CV_8U ? 1.0 : depth == CV_16U ? 65535.0 / 255 : 1.0 / 255;
        Slide s = slide(depth);
        cv::Mat image = s.lit.clone();
        const kest::SmoothBackground result = kest::correctSmoothBackground(image);
        ASSERT_FALSE(result.light.empty());
        EXPECT_EQ(result.dark, 0.0); // the cells are dark, but far above any offset
        // The light is found through the cells: its shape within 1 % of the
        // lamp's everywhere, and the background lifted to an even level.
        const double corner = result.light.at<float>(0, 0) / lightAt(0, 0, image.cols, image.rows);
        double worst = 0;
        for (int y = 0; y < image.rows; y += 7)
            for (int x = 0; x < image.cols; x += 7) {
                const double ratio = result.light.at<float>(y, x) / lightAt(x, y, image.cols, image.rows);
                worst = std::max(worst, std::abs(ratio / corner - 1));
            }
        EXPECT_LT(worst, 0.01);
        cv::Mat corrected, clean;
        image.convertTo(corrected, CV_32FC3, 1 / unit);
        s.clean.convertTo(clean, CV_32FC3, 1 / unit);
        cv::Mat grey;
        cv::cvtColor(clean, grey, cv::COLOR_BGR2GRAY);
        const cv::Mat background = grey > 199;
        cv::Scalar mean, deviation;
        cv::meanStdDev(corrected, mean, deviation, background);
        EXPECT_LT(deviation[0], 2.0);
        // Every pixel, object or background, carries the same factor as the
        // clean frame, within 1 % and a level of rounding.
        const double factor = mean[0] / 200;
        double excess = 0;
        for (int y = 0; y < clean.rows; ++y)
            for (int x = 0; x < clean.cols; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double expected = factor * clean.at<cv::Vec3f>(y, x)[c];
                    excess = std::max(excess, std::abs(corrected.at<cv::Vec3f>(y, x)[c] - expected) - 1 -
                                                  0.01 * expected);
                }
        EXPECT_LE(excess, 0);
        // The best-lit quarter keeps its level, within the light's range
        // there; the far corner is lifted about 2.5 times.
        EXPECT_GT(result.highGain, 2.0);
        EXPECT_GT(result.lowGain, 0.9);
    }
}

TEST(SmoothBackground, KeepsBlackAndAnOffsetAndTakesTheLevelAskedFor)
{
    Slide s = slide(CV_8U);
    // A black border (a retina's surround) and a dark offset of 12 put on the
    // whole frame: black stays at the offset, the background goes to 235.
    cv::Mat image = s.lit.clone();
    image(cv::Rect(0, 0, 40, 240)).setTo(cv::Scalar::all(0));
    image += cv::Scalar::all(12);
    SmoothBackgroundOptions options;
    options.background = 235;
    const kest::SmoothBackground result = kest::correctSmoothBackground(image, options);
    EXPECT_EQ(result.dark, 12.0);
    EXPECT_EQ(cv::countNonZero(image(cv::Rect(0, 0, 40, 240)).reshape(1) != 12), 0);
    cv::Mat grey;
    cv::cvtColor(s.clean, grey, cv::COLOR_BGR2GRAY);
    cv::Mat background = grey > 199;
    background(cv::Rect(0, 0, 40, 240)).setTo(0);
    EXPECT_NEAR(cv::mean(image, background)[1], 235, 235 * 0.02);
}

TEST(SmoothBackground, AtItsOwnLevelDrivesFewSamplesToWhite)
{
    // A scene whose left half is darker than its right (no light at all),
    // with bright labels on the dark half: taken for light, the dark half is
    // lifted towards the right's level, and the labels with it.
    cv::Mat scene(240, 320, CV_8UC3, cv::Scalar::all(200));
    scene(cv::Rect(0, 0, 160, 240)).setTo(cv::Scalar::all(100));
    for (int i = 0; i < 12; ++i)
        scene(cv::Rect(8 + 36 * (i % 4), 12 + 80 * (i / 4), 14, 14)).setTo(cv::Scalar::all(240));
    auto whitened = [&](const SmoothBackgroundOptions& options) {
        cv::Mat image = scene.clone();
        kest::correctSmoothBackground(image, options);
        return cv::countNonZero(image.reshape(1) == 255) / double(image.total() * 3);
    };
    EXPECT_LE(whitened({}), 0.006);
    SmoothBackgroundOptions asked;
    asked.background = 200; // a level asked for is kept, whatever clips
    EXPECT_GT(whitened(asked), 0.02);
}

TEST(SmoothBackground, ColourKeptAndADarkFrameLeftAlone)
{
    Slide s = slide(CV_8U);
    cv::Mat image = s.lit.clone();
    kest::correctSmoothBackground(image);
    // The red cells keep their hue: one gain on all three channels.
    for (int i = 0; i < 40; i += 4) {
        const cv::Point centre((37 * i) % 320, (53 * i + 11) % 240);
        const cv::Vec3b before = s.lit.at<cv::Vec3b>(centre), after = image.at<cv::Vec3b>(centre);
        EXPECT_NEAR(double(after[2]) / after[0], double(before[2]) / before[0], 0.1) << i;
    }
    cv::Mat dark(64, 64, CV_16UC1, cv::Scalar(300));
    const cv::Mat copy = dark.clone();
    EXPECT_TRUE(kest::correctSmoothBackground(dark).light.empty());
    EXPECT_EQ(cv::countNonZero(dark != copy), 0);
}

TEST(SmoothBackground, IsTheHostsBackgroundCorrection)
{
    const kest::Operation& operation = *kest::findOperation("background");
    kest::OptionValues values = kest::defaultOptions(operation);
    EXPECT_EQ(values.at("method"), kest::Value("surface"));
    EXPECT_EQ(kest::defaultOptions(operation, kest::Defaults::Library).at("method"), kest::Value("wavelet"));
    Slide s = slide(CV_8U);
    kest::OperationFrame frame{s.lit.clone(), {}, {}};
    const kest::Report report = operation.run(frame, values, {});
    ASSERT_TRUE(report.done) << report.reason;
    // The hosts' correction computes the light a row at a time and keeps no
    // frame of it: the same frame, gains and level as the one that keeps it.
    cv::Mat expected = s.lit.clone();
    kest::SmoothBackgroundOptions hosts;
    hosts.flatterLight = true;
    const kest::SmoothBackground kept = kest::correctSmoothBackground(expected, hosts);
    EXPECT_EQ(cv::countNonZero(frame.image.reshape(1) != expected.reshape(1)), 0);
    bool hasRange = false;
    for (const auto& [key, value] : report.fields)
        if (key == "gain_range") {
            hasRange = true;
            EXPECT_EQ(value, kest::Value(std::vector<kest::Value>{kept.lowGain, kept.highGain}));
        } else if (key == "level") {
            EXPECT_EQ(value, kest::Value(kept.dark + kept.level));
        }
    EXPECT_TRUE(hasRange);
    kest::SmoothBackgroundOptions rowByRow;
    rowByRow.keepLight = false;
    cv::Mat again = s.lit.clone();
    EXPECT_TRUE(kest::correctSmoothBackground(again, rowByRow).light.empty());
}

TEST(SmoothBackground, ABrightAndADarkRegionTakeTheGradientsLightOnBothPaths)
{
    // Two textured regions of different brightness under an even light: the
    // surface through the bright regions would lift the dark one to the
    // bright one; the gradients' light is flatter, and the row-by-row path
    // takes it as the one that keeps the light does.
    cv::Mat scene(200, 300, CV_8UC3);
    cv::RNG random(3);
    for (int y = 0; y < scene.rows; ++y)
        for (int x = 0; x < scene.cols; ++x)
            scene.at<cv::Vec3b>(y, x) =
                cv::Vec3b::all(cv::saturate_cast<uchar>((x < 150 ? 190 : 70) + random.uniform(-15, 15)));
    kest::SmoothBackgroundOptions kept, rows;
    kept.flatterLight = rows.flatterLight = true;
    rows.keepLight = false;
    cv::Mat a = scene.clone(), b = scene.clone();
    const kest::SmoothBackground withLight = kest::correctSmoothBackground(a, kept);
    const kest::SmoothBackground byRows = kest::correctSmoothBackground(b, rows);
    EXPECT_TRUE(withLight.fromGradients);
    EXPECT_TRUE(byRows.fromGradients);
    EXPECT_EQ(cv::countNonZero(a.reshape(1) != b.reshape(1)), 0);
    EXPECT_EQ(withLight.lowGain, byRows.lowGain);
    EXPECT_EQ(withLight.highGain, byRows.highGain);
    EXPECT_LT(withLight.highGain / withLight.lowGain, 1.2);
    kest::SmoothBackgroundOptions surfaceOnly;
    cv::Mat c = scene.clone();
    EXPECT_GT(kest::correctSmoothBackground(c, surfaceOnly).highGain, 1.5);
    // The gradients give the light's shape; its level is the surface's, so
    // that the level reported and a level asked for are in the frame's units
    // (a light of about 1 divided into 220 put a gain of 8 on every pixel).
    EXPECT_GT(withLight.dark + withLight.level, 150); // the gradients' light alone is about 1
    const cv::Rect brightHalf(0, 0, 150, 200), darkHalf(150, 0, 150, 200);
    for (const double level : {100.0, 220.0}) {
        SCOPED_TRACE(level);
        kest::SmoothBackgroundOptions asked = kept;
        asked.background = level;
        cv::Mat d = scene.clone();
        const kest::SmoothBackground result = kest::correctSmoothBackground(d, asked);
        EXPECT_TRUE(result.fromGradients);
        const double bright = cv::mean(d(brightHalf))[0], dark = cv::mean(d(darkHalf))[0];
        // The level is the light's near its brightest (the surface through
        // the bright half's brightest samples, overshooting at the step), so
        // the bright half's mean lies a little below it.
        EXPECT_GT(bright, 0.8 * level);
        EXPECT_LT(bright, 1.15 * level);
        EXPECT_NEAR(dark / bright, 70.0 / 190.0, 0.04);
    }
}

} // namespace
