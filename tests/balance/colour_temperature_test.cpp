// Which pixels the white balance measures, and the means and gains from them.
#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core/types_c.h>

#include "balance/balance.hpp"
#include "support/private_access.hpp"

namespace {

// A one-row colour image and a mask that selects every pixel.
struct Row {
    cv::Mat colour;
    cv::Mat mask;
};

// Builds a 1 x n image, one column per listed pixel, with a mask of the same size. Clearing a mask
// element afterwards drops the pixel in that column.
Row pixels(const std::vector<cv::Vec3b>& bgr)
{
    // The true makes cv::Mat copy the vector. Callers pass braced temporaries, so a matrix that
    // only pointed at them would dangle after the call. The vector arrives as an n x 1 column, and
    // reshape(3, 1) lays it out as one row to match the mask.
    Row row{cv::Mat(bgr, true).reshape(3, 1),
            cv::Mat(1, static_cast<int>(bgr.size()), CV_8UC1, cv::Scalar(1))};
    return row;
}

TEST(ColourTemperature, QualifyingRule)
{
    // Blue 250 never counts, nor green and red both above 240; green 250 with
    // red 230 counts, and its green enters the sum.
    const Row row = pixels({{250, 100, 100}, {200, 250, 245}, {200, 250, 230}, {241, 10, 10}});
    const auto balance = kest::colourTemperature(row.colour, row.mask);
    ASSERT_TRUE(balance);
    // Only the third pixel is left, so the means are simply its own levels. Any other pixel let
    // through would shift at least one of them.
    EXPECT_EQ(balance->means.blue, 200);
    EXPECT_EQ(balance->means.green, 250);
    EXPECT_EQ(balance->means.red, 230);
    EXPECT_EQ(balance->gains.red, 69); // 64 x 250 / 230 = 69.57
    EXPECT_EQ(balance->gains.green, 64);
    // Gains scale each channel to the largest mean, here green's 250, which itself stays at 64
    // (unity): 64 x 250 / 200 = 80.
    EXPECT_EQ(balance->gains.blue, 80);
}

TEST(ColourTemperature, ClipLevelIs240Inclusive)
{
    struct Case {
        cv::Vec3b bgr;
        bool qualifies;
    };
    // No clip level is passed, so this pins the default. Blue at 241 fails by itself, while green
    // or red may go up to 255 as long as the other is at most 240.
    for (const Case& c :
         {Case{{240, 240, 240}, true}, Case{{240, 241, 241}, false}, Case{{241, 240, 240}, false},
          Case{{240, 240, 255}, true}, Case{{240, 255, 240}, true}}) {
        SCOPED_TRACE(testing::Message() << c.bgr);
        const Row row = pixels({c.bgr});
        EXPECT_EQ(kest::colourTemperature(row.colour, row.mask).has_value(), c.qualifies);
    }
}

TEST(ColourTemperature, OnlyMaskedPixelsCount)
{
    Row row = pixels({{100, 150, 200}, {10, 10, 10}, {101, 151, 201}, {90, 140, 190}});
    // Takes out the {10, 10, 10} pixel. If it were counted, the sums 301, 451, 601 over four
    // pixels would bring the means down to about 75, 112 and 150.
    row.mask.at<unsigned char>(1) = 0;
    const auto balance = kest::colourTemperature(row.colour, row.mask);
    ASSERT_TRUE(balance);
    // Sums 291, 441, 591 over three pixels: the means truncate to 97, 147, 197.
    EXPECT_EQ(balance->means.blue, 97);
    EXPECT_EQ(balance->means.green, 147);
    EXPECT_EQ(balance->means.red, 197);
    EXPECT_EQ(balance->gains.red, 64);
    EXPECT_EQ(balance->gains.green, 85); // 64 x 197 / 147 = 85.77
    EXPECT_EQ(balance->gains.blue, 129); // 64 x 197 / 97 = 129.98
}

TEST(ColourTemperature, GainsSaturateAt255)
{
    struct Case {
        const char* name;
        cv::Vec3b bgr;
        double meanBlue;
        unsigned char blueGain;
    };
    for (const Case& c : std::vector<Case>{
             {"blue 0 raised to 1", {0, 100, 200}, 1, 255},
             {"64 x 200 / 50 = 256 would wrap to 0", {50, 100, 200}, 50, 255},
             {"64 x 200 / 51 = 250 fits", {51, 100, 200}, 51, 250},
         }) {
        SCOPED_TRACE(c.name);
        // Two equal pixels keep the mean at the listed level with a count above one. For blue 0
        // this shows that the mean is raised to 1, not the sum, which would give only 1 / 2.
        const Row row = pixels({c.bgr, c.bgr});
        const auto balance = kest::colourTemperature(row.colour, row.mask);
        ASSERT_TRUE(balance);
        EXPECT_EQ(balance->means.blue, c.meanBlue);
        // A blue mean of 1 asks for 64 x 200 / 1 = 12800, far beyond an unsigned char, hence the
        // limit of 255.
        EXPECT_EQ(balance->gains.blue, c.blueGain);
        EXPECT_EQ(balance->gains.green, 128);
        EXPECT_EQ(balance->gains.red, 64);
    }
}

TEST(ColourTemperature, NothingQualifies)
{
    Row row = pixels({{100, 100, 100}, {250, 250, 250}});
    // The only pixel dark enough to count is masked out, and the one still selected is too bright.
    row.mask.at<unsigned char>(0) = 0;
    EXPECT_FALSE(kest::colourTemperature(row.colour, row.mask));
    EXPECT_FALSE(kest::colourTemperature(cv::Mat(0, 0, CV_8UC3), cv::Mat(0, 0, CV_8UC1)));
    EXPECT_FALSE(kest::colourTemperature(cv::Mat(), cv::Mat()));
}

TEST(ColorTemperatureMethod, WritesGainsAndMeansOnlyWhenSomethingQualifies)
{
    CKestImage object;
    const auto colorTemperature = get(kest::testing::ColorTemperatureMethod{});
    unsigned char red = 1, green = 2, blue = 3;

    Row row = pixels({{100, 150, 200}, {250, 250, 250}});
    // The headers share the matrices' pixels without copying, so row must outlive them, and the
    // mask element cleared further down is seen through the same header.
    IplImage colour = cvIplImage(row.colour), mask = cvIplImage(row.mask);
    EXPECT_EQ((object.*colorTemperature)(&colour, &mask, &red, &green, &blue), 1);
    EXPECT_EQ(red, 64);
    EXPECT_EQ(green, 85);
    EXPECT_EQ(blue, 128);
    EXPECT_EQ(object.m_dMeanB, 100);
    EXPECT_EQ(object.m_dMeanG, 150);
    EXPECT_EQ(object.m_dMeanR, 200);

    row.mask.at<unsigned char>(0) = 0;
    // Marker values: if a refused call wrote any gain, the sum of 21 checked below would very
    // likely change.
    red = green = blue = 7;
    EXPECT_EQ((object.*colorTemperature)(&colour, &mask, &red, &green, &blue), 0);
    EXPECT_EQ((object.*colorTemperature)(&colour, nullptr, &red, &green, &blue), 0);
    EXPECT_EQ((object.*colorTemperature)(&colour, &mask, &red, nullptr, &blue), 0);
    // A one-channel image in the colour argument is refused as well.
    EXPECT_EQ((object.*colorTemperature)(&mask, &mask, &red, &green, &blue), 0);
    EXPECT_EQ(red + green + blue, 21);
    // The means of the earlier successful call are still in the object after all the refusals.
    EXPECT_EQ(object.m_dMeanB, 100);
    EXPECT_EQ(object.m_dMeanR, 200);
}

} // namespace
