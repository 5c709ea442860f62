// The iterated Otsu threshold: thresholds, ties, the range of later passes and
// the statistics left behind.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include <opencv2/core/types_c.h>

#include "balance/balance.hpp"
#include "support/private_access.hpp"

namespace {

// Class means that no split has written.
constexpr float kUntouched = -7.25f;

// A one-row image holding count pixels of each level.
cv::Mat levels(const std::vector<std::pair<int, int>>& counts)
{
    std::vector<unsigned char> pixels;
    for (const auto& [level, count] : counts)
        pixels.insert(pixels.end(), count, static_cast<unsigned char>(level));
    // The copy is needed because pixels is destroyed on return.
    return cv::Mat(pixels, true).reshape(1, 1);
}

struct OtsuCase {
    const char* name;
    std::vector<std::pair<int, int>> counts;
    int passes;
    // 1 is also what comes back when no split is made, so the class means tell whether one
    // happened.
    int threshold;
    float mean, lowMean, highMean;
};

TEST(OtsuThreshold, HistogramCases)
{
    // In the four-level case the first pass splits at 90, with class means 100 / 2 = 50 and 1200 /
    // 6 = 200. The second pass looks only at levels from 90 up and splits at 160: its lower mean
    // is (90 + 3 x 160) / 4 = 142.5, without the pixel at 10. The overall mean stays that of the
    // whole image, 1300 / 8 = 162.5.
    const std::vector<OtsuCase> cases = {
        {"two levels, one pass", {{10, 4}, {200, 4}}, 1, 10, 105, 10, 200},
        {"two levels, two passes", {{10, 4}, {200, 4}}, 2, 10, 105, 10, 200},
        {"tie goes to the lower split", {{50, 10}, {150, 10}, {250, 10}}, 1, 50, 150, 50, 200},
        {"four levels, one pass", {{10, 1}, {90, 1}, {160, 3}, {240, 3}}, 1, 90, 162.5f, 50, 200},
        {"second pass keeps to its range",
         {{10, 1}, {90, 1}, {160, 3}, {240, 3}},
         2,
         160,
         162.5f,
         142.5f,
         240},
        {"black and white", {{0, 10}, {255, 10}}, 1, 0, 127.5f, 0, 255},
        {"single level: no split", {{77, 12}}, 2, 1, 77, kUntouched, kUntouched},
        {"single level 0: no split", {{0, 5}}, 3, 1, 0, kUntouched, kUntouched},
        {"zero passes", {{10, 4}, {200, 4}}, 0, 1, 105, kUntouched, kUntouched},
        {"negative passes", {{10, 4}, {200, 4}}, -3, 1, 105, kUntouched, kUntouched},
    };
    for (const OtsuCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a level no image can have shows whether a class mean was written at all.
        kest::OtsuStats stats{kUntouched, kUntouched, kUntouched};
        EXPECT_EQ(kest::otsuThreshold(levels(c.counts), c.passes, stats), c.threshold);
        // Exact comparison works because each expected mean in the table is a whole number or a
        // half, which a float holds exactly.
        EXPECT_EQ(stats.mean, c.mean);
        EXPECT_EQ(stats.lowMean, c.lowMean);
        EXPECT_EQ(stats.highMean, c.highMean);
    }
}

TEST(OtsuThreshold, ClassMeansAreRoundedToSinglePrecision)
{
    // Upper class 40, 40, 41: mean 121 / 3; whole mean 151 / 6.
    kest::OtsuStats stats{};
    EXPECT_EQ(kest::otsuThreshold(levels({{10, 3}, {40, 2}, {41, 1}}), 1, stats), 10);
    EXPECT_EQ(stats.lowMean, 10);
    // Neither third nor sixth is exact in binary, so the expected value is divided in double and
    // narrowed once. A mean accumulated in float could differ in the last bit.
    EXPECT_EQ(stats.highMean, static_cast<float>(121.0 / 3.0));
    EXPECT_EQ(stats.mean, static_cast<float>(151.0 / 6.0));
}

TEST(OtsuThreshold, ImageWithoutPixelsHasNoMean)
{
    // The mean starts at 0 so that the NaN found below must have been written by the call.
    kest::OtsuStats stats{0, kUntouched, kUntouched};
    EXPECT_EQ(kest::otsuThreshold(cv::Mat(), 2, stats), 1);
    // NaN compares unequal even to itself, so an equality check could not be used.
    EXPECT_TRUE(std::isnan(stats.mean));
    EXPECT_EQ(stats.lowMean, kUntouched);
    EXPECT_EQ(stats.highMean, kUntouched);
}

TEST(OtsuThreshold, ReadsOnlyTheRegionOfALargerImage)
{
    // The region holds 10 (four times) and 200 (four times); the frame around
    // it would pull the split elsewhere.
    cv::Mat whole(6, 7, CV_8UC1, cv::Scalar(250));
    cv::Mat region = whole(cv::Rect(2, 1, 4, 2));
    region.row(0).setTo(10);
    region.row(1).setTo(200);
    // Makes sure the rows really have a gap, since otherwise the test would not exercise the row
    // step.
    ASSERT_FALSE(region.isContinuous());
    kest::OtsuStats stats{};
    EXPECT_EQ(kest::otsuThreshold(region, 1, stats), 10);
    EXPECT_EQ(stats.mean, 105);
    EXPECT_EQ(stats.lowMean, 10);
    EXPECT_EQ(stats.highMean, 200);
}

TEST(OtsuMethod, StoresTheStatisticsInTheObject)
{
    CKestImage object;
    object.m_fLowMean = object.m_fHighMean = kUntouched;
    const auto otsu = get(kest::testing::OtsuMethod{});

    cv::Mat whole(4, 12, CV_8UC1, cv::Scalar(0));
    cv::Mat grey = whole(cv::Rect(1, 1, 8, 1));
    // Size and type already match the region, so copyTo writes into whole instead of allocating a
    // new matrix for grey.
    levels({{10, 1}, {90, 1}, {160, 3}, {240, 3}}).copyTo(grey);
    IplImage header = cvIplImage(grey);
    // Same levels and passes as the four-level case of the table, so the same threshold and means
    // are expected, now in the object's members.
    EXPECT_EQ((object.*otsu)(&header, 2), 160);
    EXPECT_EQ(object.m_fMean, 162.5f);
    EXPECT_EQ(object.m_fLowMean, 142.5f);
    EXPECT_EQ(object.m_fHighMean, 240);

    // No split: only the mean changes.
    cv::Mat flat(3, 3, CV_8UC1, cv::Scalar(77));
    IplImage flatHeader = cvIplImage(flat);
    EXPECT_EQ((object.*otsu)(&flatHeader, 2), 1);
    EXPECT_EQ(object.m_fMean, 77);
    // The class means still belong to the previous image, so after a return of 1 they do not
    // describe the one just measured.
    EXPECT_EQ(object.m_fLowMean, 142.5f);
    EXPECT_EQ(object.m_fHighMean, 240);

    // Neither a null image nor a colour one is measured.
    cv::Mat colour(3, 3, CV_8UC3, cv::Scalar(5, 6, 7));
    IplImage colourHeader = cvIplImage(colour);
    // Both refusals return 1, like an image without a split, but leave even the mean alone: 77 is
    // still the flat image's.
    EXPECT_EQ((object.*otsu)(nullptr, 2), 1);
    EXPECT_EQ((object.*otsu)(&colourHeader, 2), 1);
    EXPECT_EQ(object.m_fMean, 77);
}

} // namespace
