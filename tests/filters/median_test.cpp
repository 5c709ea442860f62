// The switching median filter: its decisions on hand-made neighbourhoods, the
// frame fill, the images it leaves alone, and the fast filter against the
// plain sorting version of the same rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/types_c.h>

#include "KestImage.h"
#include "filters/filters.hpp"
#include "filters/median_reference.hpp"
#include "support/private_access.hpp"
#include "support/thread_counts.hpp"

namespace {

void midValueFilter(IplImage* image)
{
    CKestImage kest;
    (kest.*get(kest::testing::MidValueFilterMethod{}))(image);
}

constexpr int kCentre = 6;

// A 13 x 13 plate of one level whose centre and its 3 x 3 neighbours are set
// row by row; far enough from the frame that the centre is filtered.
cv::Mat plate(int level, std::initializer_list<int> neighbourhood)
{
    cv::Mat image(2 * kCentre + 1, 2 * kCentre + 1, CV_8UC1, cv::Scalar(level));
    auto value = neighbourhood.begin();
    for (int y = kCentre - 1; y <= kCentre + 1; ++y)
        for (int x = kCentre - 1; x <= kCentre + 1; ++x)
            image.at<unsigned char>(y, x) = static_cast<unsigned char>(*value++);
    return image;
}

int filteredCentre(cv::Mat image)
{
    kest::switchingMedianFilter(image);
    return image.at<unsigned char>(kCentre, kCentre);
}

TEST(SwitchingMedian, DecidesAnExtremeByTheCandidatesOfItsWindow)
{
    struct Case {
        const char* name;
        cv::Mat image;
        int expected;
    };
    const std::vector<Case> cases = {
        // Candidates 99, 100, 101, 102, 100, 100, 100: both ends more than 2 away, lower median 100.
        {"impulse becomes the lower median", plate(100, {98, 99, 100, 101, 255, 102, 100, 100, 100}), 100},
        // Candidates from 99 to 101: 101 is only 2 levels below 103.
        {"within two levels of a candidate it stays", plate(100, {98, 99, 100, 101, 103, 100, 100, 100, 100}),
         103},
        {"dark impulse", plate(100, {98, 99, 100, 101, 0, 102, 100, 100, 104}), 100},
        // Lower median of an even count: 100, 101, 102, 103 gives 101.
        {"even count takes the lower median", plate(90, {100, 101, 102, 103, 200, 90, 90, 90, 90}), 101},
        {"strictly inside its 3 x 3 range it stays", plate(150, {90, 150, 150, 150, 120, 150, 150, 150, 150}),
         120},
        {"two levels only: no candidates", plate(0, {0, 0, 0, 0, 255, 0, 0, 0, 0}), 255},
        {"flat", plate(100, {100, 100, 100, 100, 100, 100, 100, 100, 100}), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filteredCentre(c.image), c.expected);
    }
}

TEST(SwitchingMedian, FirstWindowWithCandidatesDecidesAndLaterOnesOnlyStopTheSearch)
{
    // The centre is the maximum of its 3 x 3 window but not of its 5 x 5 one.
    cv::Mat withCandidate = plate(100, {100, 150, 100, 100, 200, 100, 100, 100, 100});
    withCandidate.at<unsigned char>(kCentre - 2, kCentre - 2) = 250;
    EXPECT_EQ(filteredCentre(withCandidate), 150);

    cv::Mat withoutCandidate = plate(100, {100, 100, 100, 100, 200, 100, 100, 100, 100});
    withoutCandidate.at<unsigned char>(kCentre - 2, kCentre - 2) = 250;
    EXPECT_EQ(filteredCentre(withoutCandidate), 200);

    // No candidates in 3 x 3; the 5 x 5 window has one and the centre is still
    // its maximum, so it decides, whatever the 7 x 7 window holds.
    cv::Mat fromFiveByFive = plate(100, {100, 100, 100, 100, 200, 100, 100, 100, 100});
    fromFiveByFive.at<unsigned char>(kCentre + 2, kCentre) = 150;
    fromFiveByFive.at<unsigned char>(kCentre - 3, kCentre + 3) = 250;
    EXPECT_EQ(filteredCentre(fromFiveByFive), 150);

    // A window that only some larger window gives candidates: 9 x 9.
    cv::Mat fromNineByNine = plate(100, {100, 100, 100, 100, 200, 100, 100, 100, 100});
    fromNineByNine.at<unsigned char>(kCentre + 4, kCentre - 4) = 140;
    EXPECT_EQ(filteredCentre(fromNineByNine), 140);
}

TEST(SwitchingMedian, FrameRepeatsTheNearestFilteredPixel)
{
    cv::Mat image(21, 17, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::Mat expectedInterior = image.clone();
    kest::reference::switchingMedianFilter(expectedInterior);
    kest::switchingMedianFilter(image);
    const int lastRow = image.rows - 5;
    const int lastColumn = image.cols - 5;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const int nearestY = std::clamp(y, 4, lastRow);
            const int nearestX = std::clamp(x, 4, lastColumn);
            ASSERT_EQ(image.at<unsigned char>(y, x), expectedInterior.at<unsigned char>(nearestY, nearestX))
                << "at (" << x << ", " << y << ")";
        }
}

TEST(SwitchingMedian, LeavesSmallAndOtherImagesUnchanged)
{
    cv::RNG rng(3);
    for (const cv::Mat& pattern : {cv::Mat(4, 12, CV_8UC1), cv::Mat(12, 4, CV_8UC1), cv::Mat(1, 1, CV_8UC1),
                                   cv::Mat(12, 12, CV_8UC3), cv::Mat(12, 12, CV_16SC1)}) {
        SCOPED_TRACE(std::to_string(pattern.rows) + " x " + std::to_string(pattern.cols) + " type " +
                     std::to_string(pattern.type()));
        cv::Mat image = pattern.clone();
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        const cv::Mat before = image.clone();
        kest::switchingMedianFilter(image);
        EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0);
    }
    cv::Mat empty;
    kest::switchingMedianFilter(empty);
    EXPECT_TRUE(empty.empty());
}

cv::Mat uniformNoise(cv::RNG& rng, cv::Size size, int low, int high)
{
    cv::Mat image(size, CV_8UC1);
    rng.fill(image, cv::RNG::UNIFORM, low, high);
    return image;
}

cv::Mat saltAndPepper(cv::RNG& rng, cv::Size size)
{
    cv::Mat image(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const int roll = rng.uniform(0, 100);
            const int smooth = 60 + (3 * x + 2 * y) % 120;
            image.at<unsigned char>(y, x) = static_cast<unsigned char>(roll < 8    ? 0
                                                                       : roll < 16 ? 255
                                                                                   : smooth);
        }
    return image;
}

// Noise with 3 x 3 and 2 x 2 clusters of impulses: in a cluster the 3 x 3
// window has nothing between its extremes, and the candidates, many and
// distinct, come from a larger window.
cv::Mat impulseClusters(cv::RNG& rng, cv::Size size)
{
    cv::Mat image = uniformNoise(rng, size, 40, 200);
    for (int y = 0; y + 3 <= size.height; y += 7)
        for (int x = (y / 7) % 4; x + 3 <= size.width; x += 6) {
            const int side = rng.uniform(2, 4);
            image(cv::Rect(x, y, side, side)).setTo(rng.uniform(0, 2) ? 255 : 0);
        }
    return image;
}

// Dark and bright blocks with a few grey ones: windows with nothing between
// their extremes, and edges where the search runs through every size.
cv::Mat blocks(cv::RNG& rng, cv::Size size)
{
    cv::Mat image(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const int block = (y / 5 * 7 + x / 6 * 3 + rng.uniform(0, 2)) % 9;
            image.at<unsigned char>(y, x) = static_cast<unsigned char>(block < 4   ? 20
                                                                       : block < 8 ? 230
                                                                                   : 128);
        }
    return image;
}

TEST(SwitchingMedian, MatchesTheSortingVersion)
{
    cv::RNG rng(2024);
    // Inner widths of 15, 16, 29 and 32 end the rows of sixteen-pixel runs in
    // every way.
    const std::vector<cv::Size> sizes = {{5, 5},  {12, 5},  {5, 12},  {7, 6},   {8, 8},    {9, 9},
                                         {14, 9}, {23, 31}, {24, 12}, {40, 20}, {37, 150}, {70, 9}};
    for (const cv::Size& size : sizes) {
        const std::vector<std::pair<const char*, cv::Mat>> images = {
            {"random", uniformNoise(rng, size, 0, 256)},
            {"narrow range", uniformNoise(rng, size, 97, 106)},
            {"four levels", uniformNoise(rng, size, 0, 4)},
            {"flat", cv::Mat(size, CV_8UC1, cv::Scalar(77))},
            {"salt and pepper", saltAndPepper(rng, size)},
            {"impulse clusters", impulseClusters(rng, size)},
            {"blocks", blocks(rng, size)},
        };
        for (const auto& [name, image] : images) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(size.width) + " x " +
                         std::to_string(size.height));
            cv::Mat fast = image.clone();
            cv::Mat plain = image.clone();
            kest::switchingMedianFilter(fast);
            kest::reference::switchingMedianFilter(plain);
            ASSERT_EQ(cv::norm(fast, plain, cv::NORM_INF), 0);
        }
    }
}

// A 16-bit frame of 8-bit levels (v x 257) is filtered as its 8-bit frame
// is, the 2 levels of detail 514 apart; a float one (v / 255) too, within a
// float's rounding: the deeper filter against the 8-bit one, whose windows
// and frame fill the test above checks.
TEST(SwitchingMedian, DeepFramesOfEightBitLevelsFilterAsTheirEightBitFrames)
{
    cv::RNG rng(1224);
    for (const cv::Size& size : {cv::Size(5, 5), cv::Size(9, 14), cv::Size(37, 40)}) {
        const std::vector<std::pair<const char*, cv::Mat>> images = {
            {"random", uniformNoise(rng, size, 0, 256)},
            {"narrow range", uniformNoise(rng, size, 97, 106)},
            {"salt and pepper", saltAndPepper(rng, size)},
            {"impulse clusters", impulseClusters(rng, size)},
            {"blocks", blocks(rng, size)},
        };
        for (const auto& [name, image] : images) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(size.width) + " x " +
                         std::to_string(size.height));
            cv::Mat eight = image.clone();
            kest::switchingMedianFilter(eight);
            cv::Mat sixteen, floating;
            image.convertTo(sixteen, CV_16U, 257);
            image.convertTo(floating, CV_32F, 1.0 / 255);
            kest::switchingMedianFilter(sixteen);
            kest::switchingMedianFilter(floating);
            cv::Mat expected16, levels;
            eight.convertTo(expected16, CV_16U, 257);
            ASSERT_EQ(cv::norm(sixteen, expected16, cv::NORM_INF), 0);
            floating.convertTo(levels, CV_64F, 255);
            cv::Mat expectedLevels;
            eight.convertTo(expectedLevels, CV_64F);
            ASSERT_LE(cv::norm(levels, expectedLevels, cv::NORM_INF), 1e-4);
        }
    }
}

TEST(SwitchingMedian, DeepFlatFramesAndFaintCellsStayAsTheyAre)
{
    cv::Mat flat(24, 24, CV_16UC1, cv::Scalar(1000));
    kest::switchingMedianFilter(flat);
    EXPECT_EQ(cv::countNonZero(flat != 1000), 0);

    cv::Mat cell(24, 24, CV_16UC1, cv::Scalar(1000));
    cell(cv::Rect(8, 8, 6, 6)).setTo(1200);
    const cv::Mat before = cell.clone();
    kest::switchingMedianFilter(cell);
    EXPECT_EQ(cv::norm(cell, before, cv::NORM_INF), 0);

    // A bright sample with one candidate in its 5 x 5 window (1002): 2 levels
    // of the 8-bit scale above it is detail, 3 levels is noise and takes it.
    for (const int step : {514, 771}) {
        cv::Mat dot(24, 24, CV_16UC1, cv::Scalar(1000));
        dot.at<unsigned short>(12, 10) = 1002;
        dot.at<unsigned short>(12, 12) = static_cast<unsigned short>(1002 + step);
        kest::switchingMedianFilter(dot);
        EXPECT_EQ(dot.at<unsigned short>(12, 12), step == 514 ? 1516 : 1002) << step;
    }
}

// Bands of rows go to the pool's threads; how many there are must not show.
TEST(SwitchingMedian, SameResultAtEveryThreadCount)
{
    cv::RNG rng(99);
    const cv::Size size(300, 260);
    const std::vector<std::pair<const char*, cv::Mat>> images = {
        {"random", uniformNoise(rng, size, 0, 256)},
        {"salt and pepper", saltAndPepper(rng, size)},
        {"impulse clusters", impulseClusters(rng, size)},
    };
    // Named references, not a structured binding: C++17 lets no lambda capture
    // a binding.
    for (const auto& entry : images) {
        const char* const name = entry.first;
        const cv::Mat& image = entry.second;
        SCOPED_TRACE(name);
        cv::Mat plain = image.clone();
        kest::reference::switchingMedianFilter(plain);
        kest::testing::atEveryThreadCount([&] {
            cv::Mat fast = image.clone();
            kest::switchingMedianFilter(fast);
            EXPECT_EQ(cv::norm(fast, plain, cv::NORM_INF), 0);
        });
    }
}

TEST(SwitchingMedian, FiltersOnlyTheRegionOfALargerImage)
{
    cv::RNG rng(11);
    cv::Mat whole = saltAndPepper(rng, {60, 50});
    const cv::Rect region(3, 5, 41, 33);
    cv::Mat expected = whole.clone();
    cv::Mat expectedRegion = expected(region);
    kest::reference::switchingMedianFilter(expectedRegion);
    cv::Mat inPlace = whole(region);
    kest::switchingMedianFilter(inPlace);
    EXPECT_EQ(cv::norm(whole, expected, cv::NORM_INF), 0);
}

TEST(SwitchingMedian, FiltersOnlyTheRegionOfALargerDeepImage)
{
    cv::RNG rng(12);
    const cv::Mat levels = saltAndPepper(rng, {60, 50});
    const cv::Rect region(3, 5, 41, 33);
    cv::Mat expected = levels.clone();
    cv::Mat expectedRegion = expected(region);
    kest::reference::switchingMedianFilter(expectedRegion);
    cv::Mat whole, expectedDeep;
    levels.convertTo(whole, CV_16U, 257);
    expected.convertTo(expectedDeep, CV_16U, 257);
    cv::Mat inPlace = whole(region);
    kest::switchingMedianFilter(inPlace);
    EXPECT_EQ(cv::norm(whole, expectedDeep, cv::NORM_INF), 0);
}

TEST(MidValueFilter, FiltersAnIplImageInPlace)
{
    cv::RNG rng(5);
    // A region of a wider matrix: the image's rows carry padding.
    cv::Mat padded = saltAndPepper(rng, {40, 30});
    cv::Mat image = padded(cv::Rect(0, 0, 33, 30));
    cv::Mat expected = image.clone();
    kest::reference::switchingMedianFilter(expected);
    IplImage header = cvIplImage(image);
    midValueFilter(&header);
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0);
    midValueFilter(nullptr);
}

} // namespace
