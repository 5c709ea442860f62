// Calibration of float frames: master frames, dark subtraction, the two-point
// map and its application at float precision, values above 1.0 kept.
#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>

#include "calibration/calibration.hpp"

namespace {

cv::Mat floats(int channels, const std::vector<float>& values)
{
    return cv::Mat(1, static_cast<int>(values.size()) / channels, CV_32FC(channels),
                   const_cast<float*>(values.data()))
        .clone();
}

std::vector<float> valuesOf(const cv::Mat& row)
{
    return std::vector<float>(row.ptr<float>(), row.ptr<float>() + row.total() * row.channels());
}

TEST(FloatFrames, MeanAndMedianAreNotRoundedToLevels)
{
    const std::vector<cv::Mat> frames = {
        floats(1, {0.1f, 2.5f, 0.0f, 0.25f}), floats(1, {0.2f, 3.5f, 1e-6f, 0.75f}),
        floats(1, {0.6f, 1.5f, 0.0f, 0.5f}), floats(1, {0.3f, 0.5f, 0.0f, 1.0f})};
    const cv::Mat mean = kest::averageFrames(frames);
    ASSERT_EQ(mean.type(), CV_32FC1);
    EXPECT_EQ(valuesOf(mean),
              (std::vector<float>{float((0.1 + double(0.2f) + double(0.6f) + double(0.3f)) / 4), 2.0f,
                                  float(1e-6 / 4), 0.625f}));
    // Four frames: the mean of the two middle values.
    const cv::Mat median = kest::medianFrames(frames);
    ASSERT_EQ(median.type(), CV_32FC1);
    EXPECT_EQ(valuesOf(median),
              (std::vector<float>{float((double(0.2f) + double(0.3f)) / 2), 2.0f, 0.0f, 0.625f}));
}

TEST(FloatFrames, DarkSubtractionClampsAtZeroOnly)
{
    cv::Mat frame = floats(3, {0.5f, 1.75f, 0.1f, 0, 0.3f, 4.0f});
    kest::subtractDark(frame, floats(3, {0.25f, 0.5f, 0.2f, 0.1f, 0.0f, 1.0f}));
    EXPECT_EQ(valuesOf(frame), (std::vector<float>{0.25f, 1.25f, 0.0f, 0.0f, 0.3f, 3.0f}));
}

TEST(FloatFrames, TwoPointMapAndItsApplicationKeepFloatPrecision)
{
    // Mean 0.5; a sample of 0 (or not a number) divides as 1 / 65535.
    const cv::Mat flat = floats(1, {0.25f, 0.5f, 1.25f, 0.0f});
    const cv::Mat gain = kest::twoPointGainMap(flat);
    ASSERT_EQ(gain.type(), CV_32FC1);
    EXPECT_EQ(valuesOf(gain), (std::vector<float>{2.0f, 1.0f, 0.4f, float(0.5 * 65535)}));

    // The flat itself corrected: every sample at the mean, the 0 stays 0.
    cv::Mat corrected = flat.clone();
    kest::applyGainMap(corrected, gain);
    EXPECT_EQ(valuesOf(corrected), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.0f}));

    // With a dark, and with alpha: (sample - dark, at least 0) x gain, above
    // 1.0 kept, alpha as it was.
    cv::Mat frame = floats(4, {1.5f, 0.5f, 0.25f, 0.75f, 0.1f, 0.2f, 0.3f, 1.0f});
    const cv::Mat dark = floats(4, {0.5f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f});
    const cv::Mat colourGain = floats(3, {3, 2, 1, 1, 1, 0.5f});
    kest::applyGainMap(frame, colourGain, dark);
    EXPECT_EQ(valuesOf(frame), (std::vector<float>{3.0f, 1.0f, 0.0f, 0.75f, 0.1f, 0.2f, 0.15f, 1.0f}));
}

TEST(FloatFrames, MeasurementViewScalesByThePowerOfTwoAboveTheBrightest)
{
    double scale = 0;
    const cv::Mat view = kest::gainMeasurementView(floats(1, {0.5f, 3.0f}), scale);
    EXPECT_EQ(scale, 255.0 / 4);
    ASSERT_EQ(view.type(), CV_8UC3);
    EXPECT_EQ(view.at<cv::Vec3b>(0, 1), cv::Vec3b(191, 191, 191));
    EXPECT_TRUE(kest::gainMeasurementView(floats(1, {0.0f, -1.0f}), scale).empty());
}

} // namespace
