// Applying gains: each channel through its own min(255, floor(v * gain / 64)).
#include <gtest/gtest.h>

#include <algorithm>

#include "balance/balance.hpp"

namespace {

TEST(ApplyGains, MapsEveryLevelOfEachChannel)
{
    // Every level in every channel, in a region so that rows have gaps.
    cv::Mat whole(4, 300, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat colour = whole(cv::Rect(10, 1, 256, 2));
    for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 2; ++y)
            colour.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<unsigned char>(x), static_cast<unsigned char>(255 - x),
                          static_cast<unsigned char>(x));
    const kest::Gains gains{200, 64, 13};
    kest::applyGains(colour, gains);
    const auto mapped = [](int level, int gain) { return std::min(255, level * gain / 64); };
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 256; ++x) {
            const cv::Vec3b pixel = colour.at<cv::Vec3b>(y, x);
            ASSERT_EQ(pixel[0], mapped(x, gains.blue)) << x;
            ASSERT_EQ(pixel[1], 255 - x) << x; // unity
            ASSERT_EQ(pixel[2], mapped(x, gains.red)) << x;
        }
    EXPECT_EQ(whole.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    EXPECT_EQ(whole.at<cv::Vec3b>(1, 9), cv::Vec3b(1, 2, 3));
}

} // namespace
