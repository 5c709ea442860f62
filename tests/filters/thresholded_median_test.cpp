// The thresholded median: which samples it replaces, and by what.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "filters/filters.hpp"

namespace {

// A case puts one sample into a flat field and compares the whole frame afterwards, so a neighbour
// that moved fails it as much as a wrong sample does.
TEST(ThresholdedMedian, ReplacesOnlyFarExtremesByTheirMedian)
{
    struct Case {
        const char* name;
        // Points are x first, so {4, 3} is column 4, row 3: the centre of the 7-row, 9-column
        // frame.
        cv::Point at;
        int value;
        int threshold;
        int expected;
        int field = 128;
    };
    // The comparison is strict: 188 lies exactly 60 from 128 and stays. Black and white have a
    // second, tighter margin: 0 on a field of 20 is replaced although 20 is below the threshold,
    // while on 16 it stays.
    const Case cases[] = {
        {"an isolated impulse on a flat field", {4, 3}, 255, 60, 128},
        {"a dark impulse", {4, 3}, 0, 60, 128},
        {"an impulse in the corner (borders replicated)", {0, 0}, 255, 60, 128},
        {"an extreme within the threshold is detail", {4, 3}, 188, 60, 188},
        {"threshold 0 replaces every extreme that differs", {4, 3}, 129, 0, 128},
        {"black on a dark field beyond the margin", {4, 3}, 0, 60, 20, 20},
        {"black on a dark field within the margin", {4, 3}, 0, 60, 0, 16},
        {"white on a bright field beyond the margin", {4, 3}, 255, 60, 230, 230},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat image(7, 9, CV_8UC1, cv::Scalar(c.field));
        image.at<unsigned char>(c.at) = static_cast<unsigned char>(c.value);
        kest::thresholdedMedianFilter(image, c.threshold);
        cv::Mat expected(7, 9, CV_8UC1, cv::Scalar(c.field));
        expected.at<unsigned char>(c.at) = static_cast<unsigned char>(c.expected);
        EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0);
    }
}

// The levels at 16 bits and in float are those of the 8-bit scale: the
// threshold and the margin scaled, black and white at 0 and the depth's
// maximum.
TEST(ThresholdedMedian, ScalesItsLevelsToTheDepth)
{
    struct Case {
        const char* name;
        int value;
        int field;
        int expected; // 8-bit levels
    };
    const Case cases[] = {
        {"an isolated impulse", 255, 128, 128},
        {"an extreme within the threshold is detail", 188, 128, 188},
        {"an extreme just beyond it is not", 189, 128, 128},
        {"black on a dark field beyond the margin", 0, 20, 20},
        {"black on a dark field within the margin", 0, 16, 0},
        {"white on a bright field beyond the margin", 255, 230, 230},
        {"white on a bright field within the margin", 255, 239, 255},
    };
    for (const int depth : {CV_16U, CV_32F}) {
        // One 8-bit level in the units of the depth: 65535 / 255 = 257 at 16 bits. There 188 and
        // 128 become 48316 and 32896, which differ by 15420, exactly 60 levels.
        const double perLevel = depth == CV_16U ? 257.0 : 1.0 / 255.0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (depth == CV_16U ? " at 16 bits" : " in float"));
            cv::Mat image(7, 9, depth, cv::Scalar(c.field * perLevel));
            // The one-sample view already has the right size and type, so convertTo writes into
            // the frame's own storage instead of allocating.
            cv::Mat(1, 1, CV_64F, cv::Scalar(c.value * perLevel))
                .convertTo(image(cv::Rect(4, 3, 1, 1)), depth);
            kest::thresholdedMedianFilter(image, 60);
            cv::Mat levels;
            image.convertTo(levels, CV_64F, 1.0 / perLevel);
            EXPECT_NEAR(levels.at<double>(3, 4), c.expected, 1e-4);
            // The centre has been checked, so it is set back to the field and the norm below
            // judges the remaining samples alone.
            levels.at<double>(3, 4) = c.field;
            EXPECT_LE(cv::norm(levels, cv::Mat(7, 9, CV_64F, cv::Scalar(c.field)), cv::NORM_INF), 1e-4);
        }
    }
    // A flat 16-bit frame, and a faint cell on it, stay as they are.
    cv::Mat cell(12, 12, CV_16UC1, cv::Scalar(1000));
    // At a corner of the cell the window holds four samples of 1200 and five of 1000, so the
    // corner is an extreme 200 from its median. That is under one 8-bit level (257) and must not
    // count as far.
    cell(cv::Rect(4, 4, 4, 4)).setTo(1200);
    const cv::Mat before = cell.clone();
    kest::thresholdedMedianFilter(cell);
    EXPECT_EQ(cv::norm(cell, before, cv::NORM_INF), 0);
}

TEST(ThresholdedMedian, LeavesEdgesAndLinesAlone)
{
    // Along an edge every window's median is on the sample's own side, so
    // nothing moves, however large the step.
    cv::Mat image(8, 8, CV_8UC1, cv::Scalar(20));
    // The window of a sample in row 3 holds six samples of 220 and three of 20, so its median is
    // 220, the sample's own value.
    image.rowRange(0, 4).setTo(220); // an edge
    const cv::Mat before = image.clone();
    kest::thresholdedMedianFilter(image);
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0);
}

TEST(ThresholdedMedian, ReadsTheUnfilteredFrameAndTakesSubMatrices)
{
    cv::Mat frame(12, 12, CV_8UC1, cv::Scalar(90));
    // The view shares the frame's storage with a stride wider than its rows. The reference works
    // on a clone, so OpenCV's filters replicate the view's border instead of reading the 90s
    // around it.
    cv::Mat view = frame(cv::Rect(2, 2, 8, 8));
    cv::randu(view, 0, 256);
    cv::Mat expected = view.clone(), median, low, high;
    cv::medianBlur(expected, median, 3);
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
    cv::erode(expected, low, square, {-1, -1}, 1, cv::BORDER_REPLICATE);
    cv::dilate(expected, high, square, {-1, -1}, 1, cv::BORDER_REPLICATE);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const int v = expected.at<unsigned char>(y, x);
            const int m = median.at<unsigned char>(y, x);
            const bool far = std::abs(v - m) > 60 || ((v == 0 || v == 255) && std::abs(v - m) > 16);
            // Writing into expected here is harmless: median, low and high were all computed from
            // the untouched samples, so no decision sees an earlier replacement.
            if ((v == low.at<unsigned char>(y, x) || v == high.at<unsigned char>(y, x)) && far)
                expected.at<unsigned char>(y, x) = static_cast<unsigned char>(m);
        }
    kest::thresholdedMedianFilter(view, 60);
    EXPECT_EQ(cv::norm(view, expected, cv::NORM_INF), 0);
    EXPECT_EQ(frame.at<unsigned char>(0, 0), 90);
    EXPECT_EQ(frame.at<unsigned char>(11, 11), 90);
}

} // namespace
