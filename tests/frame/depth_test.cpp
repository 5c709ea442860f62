// The 16-bit and float rows of the depth table: every correction that takes
// these depths run on them through its description, against its 8-bit
// result on the same levels, on a faint ramp that has more levels than 8
// bits hold, and at the top of each depth.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "frame/depth_cases.hpp"

namespace {

using kest::testing::DepthCase;

const kest::Value* field(const kest::Report& report, const std::string& name)
{
    for (const auto& [key, value] : report.fields)
        if (key == name)
            return &value;
    return nullptr;
}

cv::Mat atDepth(const cv::Mat& eight, int depth)
{
    cv::Mat deep;
    eight.convertTo(deep, depth, depth == CV_16U ? 257.0 : 1.0 / 255.0);
    return deep;
}

size_t distinctLevels(const cv::Mat& image)
{
    cv::Mat samples;
    image.reshape(1).convertTo(samples, CV_64F);
    std::set<double> levels;
    for (int y = 0; y < samples.rows; ++y)
        for (int x = 0; x < samples.cols; ++x)
            levels.insert(samples.at<double>(y, x));
    return levels.size();
}

bool nanFree(const cv::Mat& image)
{
    return cv::checkRange(image, true, nullptr, -1e30, 1e30);
}

TEST(DepthTable, EveryCorrectionTakesSixteenBitsAndFloat)
{
    for (const DepthCase& c : kest::testing::depthCases())
        for (const int depth : {CV_16U, CV_32F})
            EXPECT_TRUE(kest::findOperation(c.operation)->takesDepth(depth)) << c.name << " " << depth;
}

// On a frame of 256 levels (v x 257, v / 255) each deeper result is the
// 8-bit one scaled, within one 8-bit level (the 8-bit tables round or
// truncate each step, the deeper curves round once), with the same gains.
// Float results are compared where they lie within 0 to 1: beyond, the
// 8-bit result clips and the float one does not.
TEST(DepthTable, DeeperRowsAgreeWithTheEightBitRowScaled)
{
    for (const DepthCase& c : kest::testing::depthCases())
        for (const int channels : c.channels) {
            const cv::Mat scene = kest::testing::depthScene(channels);
            cv::Mat eight;
            const kest::Report eightReport = kest::testing::runCase(c, scene, eight);
            ASSERT_TRUE(eightReport.done) << c.name;
            for (const int depth : {CV_16U, CV_32F}) {
                SCOPED_TRACE(c.name + " " + std::to_string(channels) +
                             (depth == CV_16U ? " 16-bit" : " float"));
                cv::Mat deep;
                const kest::Report report = kest::testing::runCase(c, atDepth(scene, depth), deep);
                ASSERT_TRUE(report.done) << report.reason;
                ASSERT_EQ(deep.type(), CV_MAKETYPE(depth, channels));
                for (const char* name : {"gains_64", "method"}) {
                    if (const kest::Value* expected = field(eightReport, name)) {
                        EXPECT_EQ(*field(report, name), *expected) << name;
                    }
                }
                cv::Mat scaled, difference;
                deep.convertTo(scaled, CV_64F, depth == CV_16U ? 1.0 / 257.0 : 255.0);
                if (depth == CV_32F) {
                    cv::min(scaled, 255.0, scaled);
                    cv::max(scaled, 0.0, scaled);
                }
                eight.convertTo(difference, CV_64F);
                difference = cv::abs(scaled - difference);
                double worst = 0;
                cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
                EXPECT_LE(worst, c.tolerance + 1e-4);
                if (depth == CV_32F) {
                    EXPECT_TRUE(nanFree(deep));
                }
            }
        }
}

// A faint 16-bit frame (a 12-bit camera's): a ramp of 3000 levels from 1000
// along the rows, with a cast, and a brighter region. What does not mean to
// merge levels keeps more than 1000 of them.
TEST(DepthTable, SixteenBitRowsKeepTheirLevels)
{
    cv::Mat faint(512, 512, CV_16UC3);
    for (int y = 0; y < faint.rows; ++y)
        for (int x = 0; x < faint.cols; ++x) {
            const int level = 1000 + (x * 6 + y / 86) % 3000;
            const bool bright = x > 100 && x < 400 && y > 150 && y < 350;
            const int v = bright ? level + 800 : level;
            faint.at<cv::Vec3w>(y, x) = {static_cast<unsigned short>(v),
                                         static_cast<unsigned short>(v * 9 / 10),
                                         static_cast<unsigned short>(v * 7 / 10)};
        }
    ASSERT_GT(distinctLevels(faint), 3000u);
    for (const DepthCase& c : kest::testing::depthCases()) {
        SCOPED_TRACE(c.name);
        cv::Mat result;
        const kest::Report report = kest::testing::runCase(c, faint, result);
        ASSERT_TRUE(report.done) << report.reason;
        ASSERT_EQ(result.type(), CV_16UC3);
        if (c.keepsLevels) {
            EXPECT_GT(distinctLevels(result), 1000u);
        }
    }
}

// Bright frames: 16-bit results saturate at 65535 (no wrap), float ones keep
// what lies above 1.0; neither makes a NaN.
TEST(DepthTable, ResultsSaturateAtSixteenBitsAndGoAboveOneInFloat)
{
    const DepthCase gains{
        "tone gains", "tone", {{"gains", kest::Value(std::vector<kest::Value>{2.0, 2.0, 2.0})}}, {3}};
    cv::Mat bright(64, 64, CV_16UC3, cv::Scalar(20000, 40000, 65535));
    cv::Mat result;
    ASSERT_TRUE(kest::testing::runCase(gains, bright, result).done);
    EXPECT_EQ(result.at<cv::Vec3w>(5, 5), cv::Vec3w(40000, 65535, 65535));

    cv::Mat light(64, 64, CV_32FC3, cv::Scalar(0.25, 0.8, 1.5));
    for (const DepthCase& c : kest::testing::depthCases()) {
        if (c.channels.front() != 3)
            continue;
        SCOPED_TRACE(c.name);
        const kest::Report report = kest::testing::runCase(c, light, result);
        if (!report.done)
            continue; // no bright region in a flat frame
        EXPECT_TRUE(nanFree(result));
        double high = 0;
        cv::minMaxLoc(result.reshape(1), nullptr, &high);
        EXPECT_GT(high, 1.0);
    }
    ASSERT_TRUE(kest::testing::runCase(gains, light, result).done);
    EXPECT_EQ(result.at<cv::Vec3f>(5, 5), cv::Vec3f(0.5f, 1.6f, 3.0f));
}

// The record's changed and clipped at each depth: 0 and 65535 at 16 bits, at
// or below 0 in float (which has no top).
TEST(DepthTable, RecordsClippedSamplesAtTheirDepth)
{
    const DepthCase contrast{"contrast", "tone", {{"contrast_table", 100}}, {3}};
    cv::Mat ramp16(16, 256, CV_16UC3), rampFloat(16, 256, CV_32FC3);
    for (int x = 0; x < 256; ++x) {
        ramp16.col(x).setTo(cv::Scalar::all(x * 256));
        rampFloat.col(x).setTo(cv::Scalar::all(x / 128.0));
    }
    cv::Mat result;
    const kest::Report deep = kest::testing::runCase(contrast, ramp16, result);
    cv::Mat extreme = ((result == 0) | (result == 65535)) & ~((ramp16 == 0) | (ramp16 == 65535));
    const double clipped = cv::countNonZero(extreme.reshape(1)) / double(ramp16.total() * 3);
    ASSERT_GT(clipped, 0.4);
    EXPECT_DOUBLE_EQ(field(deep, "clipped")->number(), clipped);
    EXPECT_DOUBLE_EQ(field(deep, "changed")->number(), 1.0 - 3.0 * 16 / (ramp16.total() * 3)); // 32768 stays
    ASSERT_EQ(deep.warnings.size(), 1u);

    // Float: the low half goes below 0 (clipped), the high half above 1 (kept).
    const kest::Report floating = kest::testing::runCase(contrast, rampFloat, result);
    extreme = (result <= 0) & ~(rampFloat <= 0);
    const double below = cv::countNonZero(extreme.reshape(1)) / double(rampFloat.total() * 3);
    ASSERT_GT(below, 0.2);
    double high = 0;
    cv::minMaxLoc(result.reshape(1), nullptr, &high);
    EXPECT_GT(high, 100.0);
    EXPECT_DOUBLE_EQ(field(floating, "clipped")->number(), below);
    EXPECT_NE(floating.warnings.at(0).find("black or below"), std::string::npos);
}

} // namespace
