// The operations that take 16-bit and float frames, run through their
// descriptions as the hosts run them: the 8-bit results as they always were,
// the deeper ones agreeing with them on frames of 256 levels, keeping the
// levels of faint frames, saturating at 16 bits and keeping float's light
// above 1.0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "frame/operation.hpp"
#include "support/depth_frames.hpp"
#include "support/same_bits.hpp"
#include "support/thread_counts.hpp"

namespace {

using kest::testing::atDepth;
using kest::testing::checksum;
using kest::testing::photograph;

kest::Report runOn(const std::string& name, cv::Mat& image, const kest::OptionValues& given = {})
{
    const kest::Operation& operation = *kest::findOperation(name);
    kest::OptionValues values = kest::defaultOptions(operation);
    for (const auto& [key, value] : given)
        values[key] = value;
    kest::OperationFrame frame{image, {}, {}};
    kest::Report report = operation.run(frame, values, {});
    image = frame.image;
    return report;
}

struct Case {
    const char* name;
    const char* operation;
    int channels;
    kest::OptionValues options;
    // The 8-bit result's checksum, as the 8-bit path has always given it
    // (empty for a method the 8-bit path did not have).
    const char* eightBit;
    // The largest difference from the 8-bit result, in levels of the 8-bit
    // scale, that the depth's own rounding allows at 16 bits and in float.
    double sixteenBit;
    double floating;
};

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        // The 8-bit HSV planes hold the hue in steps of 2 degrees and the
        // value rounded, float ones exactly: a few levels on saturated
        // colours.
        {"background", "background", 3, {{"method", "wavelet"}}, "741ef87229c89784", 6, 6},
        // The map is measured on the same 8-bit view; the products are
        // rounded once, at the depth.
        {"flatfield", "flatfield", 3, {{"method", "frequency"}}, "bdb670dd3d2b065e", 0.51, 0.51},
        // The hosts' surface methods: the light is fitted to the frame's own
        // samples at every depth, within a level of each other. A float
        // background is not lowered to spare the samples that 8 bits would
        // drive to white, so it is not compared.
        {"background surface", "background", 3, {{"method", "surface"}}, "", 1, -1},
        {"flatfield surface", "flatfield", 3, {{"method", "surface"}}, "", 1, 0.51},
        // The blur rounds at its depth.
        {"smooth grey", "smooth", 1, {}, "5e8ae3995080cba5", 0.51, 0.51},
        {"smooth colour", "smooth", 3, {}, "f5408b19b66f2dc5", 0.51, 0.51},
        {"smooth alpha", "smooth", 4, {}, "8bb7485920ca0817", 0.51, 0.51},
        // Medians move samples, never round them: exact at 16 bits, within a
        // float's rounding of v / 255.
        {"denoise grey", "denoise", 1, {{"threshold", 60}}, "f250613162ced72f", 0, 1e-4},
        {"denoise colour", "denoise", 3, {{"threshold", 60}}, "245e11cfd53e126f", 0, 1e-4},
        {"switching grey", "denoise", 1, {{"threshold", "none"}}, "b07d0a7909ec97eb", 0, 1e-4},
        {"switching colour", "denoise", 3, {{"threshold", "none"}}, "5233327edeef24c0", 0, 1e-4},
        // A picture of its own, 8-bit at every depth. The grey level of a
        // deep colour frame is not rounded to 8 bits, and the rounding's
        // noise is what fills the faint end of an 8-bit frame's spectrum.
        {"spectrum grey", "spectrum", 1, {}, "a6b8150b6bdf5981", 1, 1},
        {"spectrum colour", "spectrum", 3, {}, "a6b8150b6bdf5981", -1, -1},
    };
    return all;
}

// The largest difference between a deep result and the 8-bit one, in levels
// of the 8-bit scale; float samples above 255 levels count as 255, where the
// 8-bit ones saturate.
double differenceInLevels(const cv::Mat& deep, const cv::Mat& eight, double perLevel)
{
    cv::Mat levels;
    deep.convertTo(levels, CV_64F, 1.0 / perLevel);
    if (deep.depth() == CV_32F)
        levels = cv::min(levels, 255.0);
    cv::Mat wide;
    eight.convertTo(wide, CV_64F);
    return cv::norm(levels, wide, cv::NORM_INF);
}

TEST(OperationDepths, EveryOperationHereTakesTheThreeDepths)
{
    for (const Case& c : cases())
        for (const int depth : {CV_8U, CV_16U, CV_32F})
            EXPECT_TRUE(kest::findOperation(c.operation)->takesDepth(depth)) << c.operation << " " << depth;
}

// The photograph at three quarters of its levels: nothing that the white
// balance or the flat field lifts reaches 255, where an 8-bit result clips
// and a float one keeps the light (and so gives the flattened background,
// and the hue of a bright colour, what the 8-bit result has lost).
cv::Mat dimmed(const cv::Mat& frame)
{
    cv::Mat dim;
    frame.convertTo(dim, CV_8U, 0.75);
    return dim;
}

TEST(OperationDepths, DeepResultsAgreeWithTheEightBitOnesScaled)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const cv::Mat frame = photograph(c.channels);
        cv::Mat eight = frame.clone();
        ASSERT_TRUE(runOn(c.operation, eight, c.options).done);
        if (*c.eightBit != '\0') {
            EXPECT_EQ(checksum(eight), c.eightBit);
        }

        const bool picture = std::string(c.operation) == "spectrum";
        cv::Mat sixteen = atDepth(frame, CV_16U);
        ASSERT_TRUE(runOn(c.operation, sixteen, c.options).done);
        ASSERT_EQ(sixteen.type(), picture ? eight.type() : CV_16UC(c.channels));
        if (c.sixteenBit >= 0) {
            EXPECT_LE(differenceInLevels(sixteen, eight, picture ? 1.0 : 257.0), c.sixteenBit);
        }

        const cv::Mat dim = dimmed(frame);
        cv::Mat dimEight = dim.clone();
        ASSERT_TRUE(runOn(c.operation, dimEight, c.options).done);
        cv::Mat floating = atDepth(dim, CV_32F);
        ASSERT_TRUE(runOn(c.operation, floating, c.options).done);
        ASSERT_EQ(floating.type(), picture ? eight.type() : CV_32FC(c.channels));
        EXPECT_TRUE(cv::checkRange(floating));
        if (c.floating >= 0) {
            EXPECT_LE(differenceInLevels(floating, dimEight, picture ? 1.0 : 1.0 / 255.0), c.floating);
        }
    }
}

// The distinct levels of a frame's samples.
size_t distinctLevels(const cv::Mat& frame)
{
    std::set<float> levels;
    cv::Mat samples;
    frame.reshape(1).convertTo(samples, CV_32F);
    for (int y = 0; y < samples.rows; ++y)
        levels.insert(samples.ptr<float>(y), samples.ptr<float>(y) + samples.cols);
    return levels.size();
}

// A faint 16-bit frame of levels 1000 to about 2700: a ramp along the rows,
// which the background correction flattens, and a fine texture of 1301
// levels over it, which it keeps, under a slight tint.
cv::Mat faintRamp(int channels)
{
    cv::Mat frame(300, 1300, CV_16UC(channels));
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            for (int c = 0; c < channels; ++c)
                frame.ptr<unsigned short>(y)[x * channels + c] =
                    static_cast<unsigned short>(1000 + x / 4 + 40 * c + (37 * x + 101 * y) % 1301);
    return frame;
}

TEST(OperationDepths, FaintSixteenBitFramesKeepTheirLevels)
{
    const struct {
        const char* operation;
        int channels;
        kest::OptionValues options;
    } rows[] = {
        {"background", 3, {}}, {"flatfield", 3, {}}, {"smooth", 1, {}},
        {"smooth", 4, {}},     {"denoise", 1, {}},   {"denoise", 3, {{"threshold", "none"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.operation);
        cv::Mat frame = faintRamp(row.channels);
        ASSERT_GT(distinctLevels(frame), 1000u);
        ASSERT_TRUE(runOn(row.operation, frame, row.options).done);
        ASSERT_EQ(frame.type(), CV_16UC(row.channels));
        EXPECT_GT(distinctLevels(frame), 1000u);
    }
}

// The deep background correction works through chunks of rows on the pool:
// how many threads there are must not show.
TEST(OperationDepths, DeepBackgroundIsTheSameAtEveryThreadCount)
{
    for (const int depth : {CV_16U, CV_32F}) {
        SCOPED_TRACE(depth);
        const cv::Mat frame = atDepth(photograph(3), depth);
        cv::setNumThreads(1);
        cv::Mat alone = frame.clone();
        ASSERT_TRUE(runOn("background", alone, {{"keep_colour", false}}).done);
        kest::testing::atEveryThreadCount([&] {
            cv::Mat shared = frame.clone();
            ASSERT_TRUE(runOn("background", shared, {{"keep_colour", false}}).done);
            EXPECT_TRUE(kest::testing::sameBits(shared, alone));
        });
    }
}

TEST(OperationDepths, SixteenBitResultsSaturateAt65535)
{
    // The flat field's gains, and the background set near white, drive the
    // photograph's salt and highlights to white: at 16 bits they stop at
    // 65535, where a wrapped product would land near 0.
    const struct {
        const char* operation;
        kest::OptionValues options;
    } rows[] = {{"flatfield", {}}, {"background", {{"background", 250}}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.operation);
        const cv::Mat frame = photograph(3);
        cv::Mat eight = frame.clone();
        ASSERT_TRUE(runOn(row.operation, eight, row.options).done);
        cv::Mat sixteen = atDepth(frame, CV_16U);
        ASSERT_TRUE(runOn(row.operation, sixteen, row.options).done);
        const cv::Mat white = (eight == 255) & (frame != 255);
        ASSERT_GT(cv::countNonZero(white.reshape(1)), 0);
        double low = 0, high = 0;
        cv::minMaxLoc(sixteen.reshape(1), &low, &high, nullptr, nullptr, white.reshape(1));
        EXPECT_EQ(high, 65535);
        EXPECT_GE(low, 65535 - 6 * 257);
    }
}

TEST(OperationDepths, FlatFieldOfADeepGreyFileGivesAGreyMap)
{
    // A host hands a grey 16-bit file over as colour at its depth: the frame
    // is corrected as colour, and the map it saves is the file's, grey.
    cv::Mat grey;
    cv::cvtColor(photograph(), grey, cv::COLOR_BGR2GRAY);
    const cv::Mat file = atDepth(grey, CV_16U);
    cv::Mat image;
    cv::cvtColor(file, image, cv::COLOR_GRAY2BGR);
    const kest::Operation& operation = *kest::findOperation("flatfield");
    kest::OperationFrame frame{image, file, {}};
    kest::OptionValues values = kest::defaultOptions(operation);
    values["method"] = "frequency";
    const kest::Report report = operation.run(frame, values, {});
    ASSERT_TRUE(report.done);
    EXPECT_TRUE(frame.fileResult.empty());
    EXPECT_EQ(frame.image.type(), CV_16UC3);
    EXPECT_EQ(report.products.at("gain").type(), CV_32FC1);
}

TEST(OperationDepths, FloatResultsKeepTheLightAboveOne)
{
    // The photograph lit 1.6 times brighter than float's full scale: what
    // lies above 1.0 stays there, and no sample is NaN, also for a black
    // frame (which the flat field refuses: there is no light to measure).
    cv::Mat bright;
    photograph(3).convertTo(bright, CV_32F, 1.6 / 255);
    const struct {
        const char* operation;
        kest::OptionValues options;
    } rows[] = {
        {"background", {}},
        {"flatfield", {}},
        {"smooth", {}},
        {"denoise", {}},
        {"denoise", {{"threshold", "none"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.operation);
        cv::Mat frame = bright.clone();
        ASSERT_TRUE(runOn(row.operation, frame, row.options).done);
        ASSERT_EQ(frame.type(), CV_32FC3);
        EXPECT_TRUE(cv::checkRange(frame));
        double low = 0, high = 0;
        cv::minMaxLoc(frame.reshape(1), &low, &high);
        EXPECT_GT(high, 1.2);
        EXPECT_GE(low, 0);

        cv::Mat black(bright.size(), CV_32FC3, cv::Scalar::all(0));
        const kest::Report report = runOn(row.operation, black, row.options);
        EXPECT_TRUE(cv::checkRange(black));
        if (!report.done) {
            EXPECT_EQ(cv::countNonZero(black.reshape(1)), 0);
        }
    }
}

TEST(OperationDepths, DenoiseLeavesFaintSixteenBitFramesAsTheyAre)
{
    // A flat frame of 1000, and a faint cell at 1200 on it, come back as they
    // were, and the record says that nothing was replaced.
    for (const kest::Value& threshold : {kest::Value(60), kest::Value("none")}) {
        SCOPED_TRACE(kest::optionText(threshold));
        cv::Mat frame(40, 40, CV_16UC1, cv::Scalar(1000));
        frame(cv::Rect(10, 10, 12, 12)).setTo(1200);
        const cv::Mat before = frame.clone();
        const kest::Report report = runOn("denoise", frame, {{"threshold", threshold}});
        EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0);
        EXPECT_EQ(report.summary, "0 samples replaced (0.00 %)");
    }
}

} // namespace
