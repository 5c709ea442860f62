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

#include "frame/operation.hpp"
#include "support/depth_frames.hpp"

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
    // The 8-bit result's checksum, as the 8-bit path has always given it.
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
        {"background", "background", 3, {}, "741ef87229c89784", 6, 6},
        // The map is measured on the same 8-bit view; the products are
        // rounded once, at the depth.
        {"flatfield", "flatfield", 3, {}, "bdb670dd3d2b065e", 0.51, 0.51},
        // The blur rounds at its depth.
        {"smooth grey", "smooth", 1, {}, "5e8ae3995080cba5", 0.51, 0.51},
        {"smooth colour", "smooth", 3, {}, "f5408b19b66f2dc5", 0.51, 0.51},
        {"smooth alpha", "smooth", 4, {}, "8bb7485920ca0817", 0.51, 0.51},
        // Medians move samples, never round them: exact at 16 bits, within a
        // float's rounding of v / 255.
        {"denoise grey", "denoise", 1, {}, "f250613162ced72f", 0, 1e-4},
        {"denoise colour", "denoise", 3, {}, "245e11cfd53e126f", 0, 1e-4},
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
        EXPECT_EQ(checksum(eight), c.eightBit);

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

} // namespace
