// Sawtooth removal: the 3 x 3 Gaussian's known answers, replicated borders
// (a region's own, not its parent's), every channel count it accepts, and
// the calls it refuses.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "filters/filters.hpp"

namespace {

// Runs the public call on a matrix's own pixels and returns its status, which the tests expect to
// be 1 when done and 0 when refused. No row step is passed, so the matrix must be continuous; the
// region test therefore calls kest::dispelSawtooth on a Mat instead.
int dispel(cv::Mat& image)
{
    CKestImage kest;
    return kest.DispelSawtooth(image.data, image.cols, image.rows, image.channels());
}

TEST(DispelSawtooth, UniformBufferStaysAsItWas)
{
    for (int channels : {1, 3, 4}) {
        SCOPED_TRACE(channels);
        // Channels differ in level, so mixing them would show, as would kernel weights that don't
        // add up to one.
        cv::Mat image(7, 9, CV_8UC(channels), cv::Scalar(13, 200, 255, 0));
        const cv::Mat before = image.clone();
        ASSERT_EQ(dispel(image), 1);
        EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0);
    }
}

TEST(DispelSawtooth, WhitePixelSpreadsIntoA3x3Patch)
{
    // The lone pixel sits two away from every edge, so the outer ring must stay 0. The exact
    // values 63.75, 31.875 and 15.94 round to 64, 32 and 16.
    cv::Mat image = cv::Mat::zeros(5, 5, CV_8UC3);
    image.at<cv::Vec3b>(2, 2) = {255, 255, 255};
    ASSERT_EQ(dispel(image), 1);
    // 255 * 4/16, 255 * 2/16 and 255/16, rounded.
    const int expected[5][5] = {
        {0, 0, 0, 0, 0}, {0, 16, 32, 16, 0}, {0, 32, 64, 32, 0}, {0, 16, 32, 16, 0}, {0, 0, 0, 0, 0}};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(image.at<cv::Vec3b>(y, x)[c], expected[y][x]) << x << ", " << y << ", " << c;
}

TEST(DispelSawtooth, StepBecomesARamp)
{
    cv::Mat image(3, 6, CV_8UC3, cv::Scalar::all(0));
    image.colRange(3, 6).setTo(cv::Scalar::all(200));
    ASSERT_EQ(dispel(image), 1);
    // The weights along a row are 1/4, 1/2, 1/4: column 2 sees 0, 0, 200 and gives 50, column 3
    // sees 0, 200, 200 and gives 150. Rows are identical, so the vertical pass changes nothing.
    const int expected[6] = {0, 0, 50, 150, 200, 200};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x)
            ASSERT_EQ(image.at<cv::Vec3b>(y, x), cv::Vec3b::all(static_cast<unsigned char>(expected[x])));
}

TEST(DispelSawtooth, BorderPixelSeesCopiesOfItself)
{
    cv::Mat image = cv::Mat::zeros(3, 3, CV_8UC1);
    image.at<unsigned char>(0, 0) = 255;
    ASSERT_EQ(dispel(image), 1);
    // The corner weighs 3/4 along each axis: 255 * 9/16, 255 * 3/16, 255/16.
    // A reflected border would give 64 at the corner.
    EXPECT_EQ(image.at<unsigned char>(0, 0), 143);
    // One step along an edge weighs 1/4 on that axis and 3/4 on the other: 47.8 rounds to 48.
    EXPECT_EQ(image.at<unsigned char>(0, 1), 48);
    EXPECT_EQ(image.at<unsigned char>(1, 0), 48);
    EXPECT_EQ(image.at<unsigned char>(1, 1), 16);
    // A border that wrapped round would bring the lit corner in here and give 16.
    EXPECT_EQ(image.at<unsigned char>(2, 2), 0);
}

TEST(DispelSawtooth, BlursEveryChannelInPlaceAsOpenCvDoesOutOfPlace)
{
    cv::RNG rng(42);
    // A side of 1 makes both neighbours on that axis border copies.
    for (int channels : {1, 3, 4})
        for (const cv::Size& size : {cv::Size(1, 1), cv::Size(1, 9), cv::Size(9, 1), cv::Size(2, 2),
                                     cv::Size(31, 17), cv::Size(640, 480)}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(size.width) + " x " +
                         std::to_string(size.height));
            cv::Mat image(size, CV_8UC(channels));
            rng.fill(image, cv::RNG::UNIFORM, 0, 256);
            cv::Mat expected;
            // Computed before the call below overwrites the image. With sigma 0 OpenCV derives the
            // kernel from its size, here 1/4, 1/2, 1/4 on each axis.
            cv::GaussianBlur(image, expected, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
            const unsigned char* pixels = image.data;
            ASSERT_EQ(dispel(image), 1);
            ASSERT_EQ(image.data, pixels);
            ASSERT_EQ(cv::norm(image, expected, cv::NORM_INF), 0);
        }
}

TEST(DispelSawtooth, RegionReplicatesItsOwnBorderAndLeavesItsParent)
{
    // The parent's pixels around the region differ from the region's edges:
    // a blur that reads them gives other edge values.
    cv::RNG rng(7);
    for (int channels : {1, 3, 4}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        cv::Mat parent(12, 14, CV_8UC(channels));
        rng.fill(parent, cv::RNG::UNIFORM, 0, 256);
        const cv::Rect area(3, 2, 8, 7);
        cv::Mat expected = parent.clone();
        // The source is cloned because OpenCV, given a region, reads the parent's pixels beyond
        // its edges. The destination already has the right size and type, so the result lands
        // inside expected.
        cv::GaussianBlur(parent(area).clone(), expected(area), {3, 3}, 0, 0, cv::BORDER_REPLICATE);
        cv::Mat region = parent(area);
        kest::dispelSawtooth(region);
        // Comparing whole parents also catches a write outside the region.
        EXPECT_EQ(cv::norm(parent, expected, cv::NORM_INF), 0);
    }
}

TEST(DispelSawtooth, RefusesAndLeavesTheBufferUntouched)
{
    struct Case {
        const char* name;
        bool nullBuffer;
        int width, height, channels;
    };
    // Each case breaks one condition. The overflow case asks for 65536 x 65536 x 3 =
    // 12,884,901,888 bytes, far beyond what a 32-bit int holds.
    const std::vector<Case> cases = {
        {"null buffer", true, 4, 4, 3},       {"zero width", false, 0, 4, 3},
        {"negative height", false, 4, -1, 3}, {"byte count overflows", false, 65536, 65536, 3},
        {"two channels", false, 4, 4, 2},     {"five channels", false, 4, 4, 5},
        {"no channels", false, 4, 4, 0},
    };
    CKestImage kest;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Eighty bytes, enough for the five-channel case at 4 x 4.
        std::vector<unsigned char> buffer(4 * 4 * 5);
        // 37 is odd, so these 80 values all differ modulo 256 and a blurred or moved byte shows.
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<unsigned char>(i * 37);
        const std::vector<unsigned char> before = buffer;
        EXPECT_EQ(kest.DispelSawtooth(c.nullBuffer ? nullptr : buffer.data(), c.width, c.height, c.channels),
                  0);
        EXPECT_EQ(buffer, before);
    }
}

} // namespace
