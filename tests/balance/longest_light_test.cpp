// The run measure along rows and columns, against a plain line-by-line scan.
#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core/types_c.h>

#include "balance/balance.hpp"
#include "support/private_access.hpp"

namespace {

// The rule as stated: each line scanned from its start, with one open run.
int plainLongestLight(const cv::Mat& mask, bool horizontal)
{
    // Both start at 1, so the division is defined without any run, and an empty mask gives 1 / 1 =
    // 1.
    unsigned sum = 1, count = 1;
    const int lines = horizontal ? mask.rows : mask.cols;
    const int length = horizontal ? mask.cols : mask.rows;
    for (int line = 0; line < lines; ++line) {
        // Reset for each line, so a run cannot carry over into the next one. A run still open when
        // the line ends is dropped, because only an unset pixel closes it.
        int start = -1;
        for (int k = 0; k < length; ++k) {
            const bool set = horizontal ? mask.at<unsigned char>(line, k) : mask.at<unsigned char>(k, line);
            if (set && start < 0) {
                start = k;
            } else if (!set && start >= 0) {
                // The run covers start to k - 1, so its length is k - start and it adds half of
                // length - 1, rounded down: 3 for 7 pixels, 0 for 1 or 2.
                sum += (k - start - 1) / 2;
                ++count;
                start = -1;
            }
        }
    }
    return static_cast<int>(sum / count);
}

cv::Mat row(const std::vector<unsigned char>& pixels)
{
    return cv::Mat(pixels, true).reshape(1, 1);
}

// The same masks for either direction: a test of rows runs on columns too.
void expectBoth(const cv::Mat& alongRows, int expected)
{
    EXPECT_EQ(kest::longestLight(alongRows, true), expected);
    // Transposing turns rows into columns, so the vertical measure must give the same result.
    EXPECT_EQ(kest::longestLight(alongRows.t(), false), expected);
}

TEST(LongestLight, Cases)
{
    {
        SCOPED_TRACE("one run of 7: (1 + 3) / (1 + 1)");
        expectBoth(row({0, 1, 1, 1, 1, 1, 1, 1, 0, 0}), 2);
    }
    {
        SCOPED_TRACE("runs of 1, 2 and 9: (1 + 0 + 0 + 4) / (1 + 3)");
        expectBoth(row({1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}), 1);
    }
    {
        SCOPED_TRACE("nothing set");
        expectBoth(cv::Mat(4, 6, CV_8UC1, cv::Scalar(0)), 1);
    }
    {
        SCOPED_TRACE("every run reaches the end of its line");
        expectBoth(cv::Mat(4, 6, CV_8UC1, cv::Scalar(255)), 1);
        // Had this run of 7 been counted, the result would be (1 + 3) / 2 = 2.
        expectBoth(row({0, 0, 1, 1, 1, 1, 1, 1, 1}), 1);
    }
    {
        SCOPED_TRACE("a run at the end of a line does not go on in the next line");
        // Counted, or carried on, the 9-pixel run would make it 2.
        cv::Mat mask(2, 12, CV_8UC1, cv::Scalar(0));
        mask(cv::Rect(3, 0, 9, 1)).setTo(1);
        // This is the only run that closes: (1 + 1) / (1 + 1) = 1.
        mask(cv::Rect(0, 1, 3, 1)).setTo(1);
        expectBoth(mask, 1);
    }
    {
        SCOPED_TRACE("510 runs of 510: (1 + 510 x 254) / 511");
        cv::Mat mask(512, 512, CV_8UC1, cv::Scalar(0));
        // The one-pixel border gives every run an unset pixel after it. Without that border no run
        // would close and the result would be 1.
        mask(cv::Rect(1, 1, 510, 510)).setTo(255);
        EXPECT_EQ(kest::longestLight(mask, true), 253);
        EXPECT_EQ(kest::longestLight(mask, false), 253);
    }
}

TEST(LongestLight, MatchesThePlainScanOnRegions)
{
    cv::RNG rng(777);
    for (const double density : {0.3, 0.8, 0.97}) {
        cv::Mat noise(70, 90, CV_32FC1);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 1);
        // The comparison yields an 8-bit mask of 0 and 255, with roughly the density's share of
        // pixels set.
        const cv::Mat whole = noise < density;
        const cv::Mat region = whole(cv::Rect(7, 5, 61, 58));
        // Checks the premise: rows have gaps between them, so code that ignored the row step would
        // read pixels outside the region.
        ASSERT_FALSE(region.isContinuous());
        SCOPED_TRACE(density);
        EXPECT_EQ(kest::longestLight(region, true), plainLongestLight(region, true));
        EXPECT_EQ(kest::longestLight(region, false), plainLongestLight(region, false));
    }
}

TEST(LongestLightMethod, MeasuresThroughImageHeaders)
{
    CKestImage object;
    const auto longestLight = get(kest::testing::LongestLightMethod{});
    cv::Mat mask(9, 3, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(1, 1, 1, 7)).setTo(200);
    IplImage header = cvIplImage(mask);
    // Direction 0 measures down the columns: one run of 7, so (1 + 3) / 2 = 2.
    EXPECT_EQ((object.*longestLight)(&header, 0), 2);
    // A non-zero direction measures along the rows: (1 + 7 x 0) / (1 + 7) rounds down to 0, which
    // is below the 1 of an empty mask.
    EXPECT_EQ((object.*longestLight)(&header, 5), 0); // seven runs of one pixel
    // A null image gives the same 1 as a mask with nothing set.
    EXPECT_EQ((object.*longestLight)(nullptr, 1), 1);
}

} // namespace
