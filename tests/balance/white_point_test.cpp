// The white-point estimate: casts recovered with and without clipped
// highlights, frames without a cast left alone, the same gains at every
// depth, and the white balance that uses it.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "balance/balance.hpp"

namespace {

// A grey ramp from 0 to 255 across 256 columns, with a coloured patch
// (a scene's colour of its own), under a light of these gains on red,
// green and blue at this exposure: what the light drives past 255 clips.
// A warm ramp runs 255 (x / 255)^p, p 1 in red, 1 + warmth in green and
// 1 + 2 warmth in blue: white at its end, its bright part warm.
cv::Mat lit(double red, double green, double blue, double exposure = 1, double warmth = 0)
{
    cv::Mat scene(64, 256, CV_8UC3);
    for (int y = 0; y < scene.rows; ++y)
        for (int x = 0; x < scene.cols; ++x) {
            const auto ramp = [x](double p) { return 255 * std::pow(x / 255.0, p); };
            const cv::Vec3d grey =
                y < 48 ? cv::Vec3d(ramp(1 + 2 * warmth), ramp(1 + warmth), ramp(1)) : cv::Vec3d(60, 120, 180);
            scene.at<cv::Vec3b>(y, x) = {cv::saturate_cast<unsigned char>(grey[0] * blue * exposure),
                                         cv::saturate_cast<unsigned char>(grey[1] * green * exposure),
                                         cv::saturate_cast<unsigned char>(grey[2] * red * exposure)};
        }
    return scene;
}

// The gains that undo the light, brightest channel 1.
kest::Gains undoing(double red, double green, double blue)
{
    const double top = std::max({red, green, blue});
    const auto gain = [top](double g) { return static_cast<unsigned char>(std::lround(64 * top / g)); };
    return {gain(red), gain(green), gain(blue)};
}

void expectGains(const kest::Gains& found, const kest::Gains& wanted, int within)
{
    EXPECT_NEAR(found.red, wanted.red, within);
    EXPECT_NEAR(found.green, wanted.green, within);
    EXPECT_NEAR(found.blue, wanted.blue, within);
}

TEST(WhitePoint, RecoversTheLightAndLeavesAFrameWithoutACastAlone)
{
    struct Case {
        const char* name;
        double red, green, blue, exposure, warmth;
        int within; // in 1/64: the 8-bit roundings of the scene
    };
    const Case cases[] = {
        {"no cast, white at 255", 1, 1, 1, 1, 0, 0},
        {"no cast, a warm scene", 1, 1, 1, 1, 0.3, 0},
        // Nothing clipped: each channel's brightest level is its white.
        {"warm, unclipped", 1.0, 0.8, 0.6, 1, 0, 1},
        {"cold, unclipped", 0.7, 0.85, 1.0, 1, 0, 1},
        // Overexposed: red clips alone, its white carried over from green
        // and blue, where the ramp's brightest samples match.
        {"warm, red clipped", 1.0, 0.8, 0.58, 1.1, 0, 1},
        // A warm scene's red upper end lies nearer its white than green's,
        // green's than blue's: the offsets' line, not their mean, gives red's.
        // The ramp's and the patch's edges are coloured, and miss green and
        // blue's ratio: taken, they would put red's gain near 121 or 129.
        {"warm on a warm scene, red clipped", 1.0, 0.8, 0.58, 1.1, 0.3, 1},
        {"cold on a warm scene, blue clipped", 0.8, 0.87, 1.0, 1.1, 0.3, 1},
        // Red and green both clip: blue is the only reference.
        {"yellow, two clipped", 1.0, 0.94, 0.7, 1.1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kest::Balance balance = kest::whitePoint(lit(c.red, c.green, c.blue, c.exposure, c.warmth));
        EXPECT_EQ(balance.method, kest::BalanceMethod::WhitePoint);
        expectGains(balance.gains, undoing(c.red, c.green, c.blue), c.within);
    }
}

// A white strip, under it a warm band, the second brightest part of the
// frame, and a large grey checkerboard (cells of 40 and 150, 8 pixels
// wide), under a warm light that clips red: the warm band sets green's and
// blue's upper ends, and the offsets' line puts red's white 8 % low (gains
// 101, 74, 64); the checkerboard's edges are grey and give it.
cv::Mat warmBandOverGreyEdges()
{
    cv::Mat scene(408, 128, CV_8UC3);
    for (int y = 0; y < scene.rows; ++y)
        for (int x = 0; x < scene.cols; ++x) {
            const double cell = (y / 8 + x / 8) % 2 ? 150 : 40;
            const cv::Vec3d clean = y < 8    ? cv::Vec3d::all(255)
                                    : y < 24 ? cv::Vec3d(170, 205, 228)
                                             : cv::Vec3d::all(cell);
            scene.at<cv::Vec3b>(y, x) = {cv::saturate_cast<unsigned char>(clean[0] * 0.58 * 1.1),
                                         cv::saturate_cast<unsigned char>(clean[1] * 0.8 * 1.1),
                                         cv::saturate_cast<unsigned char>(clean[2] * 1.1)};
        }
    return scene;
}

TEST(WhitePoint, GreyEdgesGiveAClippedChannelsWhiteAtEveryDepth)
{
    const cv::Mat eight = warmBandOverGreyEdges();
    const kest::Gains wanted = undoing(1.0, 0.8, 0.58);
    expectGains(kest::whitePoint(eight).gains, wanted, 1);
    cv::Mat sixteen, twelve, single;
    eight.convertTo(sixteen, CV_16U, 257);
    eight.convertTo(twelve, CV_16U, 4095 / 255.0);
    eight.convertTo(single, CV_32F, 1 / 255.0);
    const kest::Gains found = kest::whitePoint(eight).gains;
    expectGains(kest::whitePoint(sixteen).gains, found, 0);
    expectGains(kest::whitePoint(twelve, 4095).gains, found, 0);
    expectGains(kest::whitePoint(single).gains, found, 0);
    // A sample that is not a number takes its neighbours' edges out, not
    // the rest.
    single.at<cv::Vec3f>(200, 60)[2] = std::numeric_limits<float>::quiet_NaN();
    expectGains(kest::whitePoint(single).gains, found, 0);
}

// A grey ramp from 0 to 255 across 256 columns over 48 rows, and under it
// a bright red object (80, 110, 250) over 16 rows, under a light of these
// gains at 1.1 times the exposure: the object, not the light, crowds red's
// top (a quarter of the frame), so that red's count at the top says nothing
// of how far the light drove red past it.
cv::Mat redObjectUnder(double red, double green, double blue)
{
    cv::Mat scene(64, 256, CV_8UC3);
    for (int y = 0; y < scene.rows; ++y)
        for (int x = 0; x < scene.cols; ++x) {
            const cv::Vec3d clean = y < 48 ? cv::Vec3d::all(x) : cv::Vec3d(80, 110, 250);
            scene.at<cv::Vec3b>(y, x) = {cv::saturate_cast<unsigned char>(clean[0] * blue * 1.1),
                                         cv::saturate_cast<unsigned char>(clean[1] * green * 1.1),
                                         cv::saturate_cast<unsigned char>(clean[2] * red * 1.1)};
        }
    return scene;
}

// The angle, in degrees, between grey and the white of a light of these
// gains once the gains found are put on it.
double castLeft(const kest::Gains& found, double red, double green, double blue)
{
    const cv::Vec3d white(red * found.red, green * found.green, blue * found.blue);
    return std::acos(white.dot(cv::Vec3d::all(1)) / cv::norm(white) / std::sqrt(3.0)) * 180 / CV_PI;
}

TEST(WhitePoint, TwoChannelsClippedByAColouredObjectLeaveNoWorseACast)
{
    // One reference is left. Matched at red's crowded rank, it alone would
    // put red's white near 445 (gains 64, 108, 114 under the warm light: 11
    // degrees left where the cast itself is 2.7); the other clipped channel,
    // found at its own count at the top, keeps it within kWhitePointStep
    // times their step of its neighbour.
    struct Case {
        const char* name;
        double red, green, blue;
        double left; // degrees
    };
    const Case cases[] = {
        // Red kept within 1.7 blue-to-green steps of green: 0.8 degrees.
        {"warm, red and green clipped", 1.0, 0.94, 0.89, 1.0},
        // Red kept within 1.7 green-to-blue steps of green: 0.7 times as far
        // past grey as the tint's 4.3 degrees were short of it.
        {"magenta, red and blue clipped", 1.0, 0.85, 1.0, 3.2},
        // Blue, matched against red alone, short of its white: 2.2 degrees
        // where the cast is 3.3.
        {"cold, blue and green clipped", 0.87, 0.92, 1.0, 2.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat eight = redObjectUnder(c.red, c.green, c.blue);
        const kest::Gains found = kest::whitePoint(eight).gains;
        EXPECT_LE(castLeft(found, c.red, c.green, c.blue), c.left);
        cv::Mat sixteen, single;
        eight.convertTo(sixteen, CV_16U, 257);
        eight.convertTo(single, CV_32F, 1 / 255.0);
        expectGains(kest::whitePoint(sixteen).gains, found, 0);
        expectGains(kest::whitePoint(single).gains, found, 0);
    }
}

// A grey ramp from 0 to 255 across 256 columns over 32 rows, and under it a
// red object (80, 110, 250) over as many, under a warm light (1, 0.8, 0.6) at
// 1.1 times the exposure: only red clips, mostly on the object, so that at
// red's count at the top green and blue lie at the object's levels, far below
// their whites, and the line would put red's white near 430 (gains 64, 122,
// 162 where the light's are 64, 80, 107). The ramp's shoulder just below
// red's top is grey.
TEST(WhitePoint, AColouredObjectAtTheTopLeavesTheWhiteToTheRim)
{
    cv::Mat eight(64, 256, CV_8UC3);
    for (int y = 0; y < eight.rows; ++y)
        for (int x = 0; x < eight.cols; ++x) {
            const cv::Vec3d clean = y < 32 ? cv::Vec3d::all(x) : cv::Vec3d(80, 110, 250);
            eight.at<cv::Vec3b>(y, x) = {cv::saturate_cast<unsigned char>(clean[0] * 0.6 * 1.1),
                                         cv::saturate_cast<unsigned char>(clean[1] * 0.8 * 1.1),
                                         cv::saturate_cast<unsigned char>(clean[2] * 1.1)};
        }
    const kest::Gains found = kest::whitePoint(eight).gains;
    expectGains(found, undoing(1.0, 0.8, 0.6), 1);
    cv::Mat sixteen, single;
    eight.convertTo(sixteen, CV_16U, 257);
    eight.convertTo(single, CV_32F, 1 / 255.0);
    expectGains(kest::whitePoint(sixteen).gains, found, 0);
    expectGains(kest::whitePoint(single).gains, found, 0);
    // No pixel left on the rim (the ramp's bright end painted red, at the
    // top in red alone): no second opinion, and the line's white stands
    // (green's gain 100).
    eight(cv::Rect(200, 0, 56, 32)).setTo(cv::Scalar(0, 0, 255));
    EXPECT_GT(kest::whitePoint(eight).gains.green, 90);
}

TEST(WhitePoint, AWhiteHighlightIsNoClippedChannel)
{
    // White highlights at 255 in every channel, and a saturated red object
    // of a few pixels: no channel counts as clipped, the gains stay 1.
    cv::Mat scene = lit(1, 1, 1);
    scene(cv::Rect(0, 48, 4, 2)).setTo(cv::Scalar(0, 40, 255));
    const kest::Balance balance = kest::whitePoint(scene);
    expectGains(balance.gains, {64, 64, 64}, 0);
    EXPECT_EQ(balance.means.red, 255);
    // A large red object clipped in red: many more of red's samples at the
    // top than the white's, but the white is at the top in every channel,
    // so the red ones may be the object's colour as well as the light's: no
    // cast is put on the frame. (Under a green tint that clips every channel
    // of the white, the tint is left as it is.)
    cv::Mat redObject = lit(1, 1, 1);
    redObject(cv::Rect(0, 48, 200, 16)).setTo(cv::Scalar(0, 40, 255));
    expectGains(kest::whitePoint(redObject).gains, {64, 64, 64}, 0);
    expectGains(kest::whitePoint(lit(0.86, 1.0, 0.86, 1.2)).gains, {64, 64, 64}, 0);
    // A few hot pixels are no white: 6 of a 256 x 256 frame's samples are
    // set aside in each channel.
    cv::Mat dim(256, 256, CV_8UC3, cv::Scalar(150, 170, 200));
    dim(cv::Rect(10, 10, 3, 2)).setTo(cv::Scalar(0, 0, 255));
    expectGains(kest::whitePoint(dim).gains, undoing(200, 170, 150), 0);
    // A frame clipped white all over has every channel at the top: its
    // matched levels are all 255.
    expectGains(kest::whitePoint(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(255))).gains, {64, 64, 64}, 0);
}

TEST(WhitePoint, EveryDepthGivesTheGainsOfEightBits)
{
    const cv::Mat eight = lit(1.0, 0.8, 0.58, 1.1);
    const kest::Gains wanted = kest::whitePoint(eight).gains;
    cv::Mat sixteen, twelve, single;
    eight.convertTo(sixteen, CV_16U, 257);
    eight.convertTo(twelve, CV_16U, 4095 / 255.0);
    eight.convertTo(single, CV_32F, 1 / 255.0);
    expectGains(kest::whitePoint(sixteen).gains, wanted, 0);
    expectGains(kest::whitePoint(twelve, 4095).gains, wanted, 0);
    expectGains(kest::whitePoint(single).gains, wanted, 0);
    // A float frame's samples that are not numbers are left out, and its
    // levels are fractions of 1.
    single.at<cv::Vec3f>(0, 0)[1] = std::numeric_limits<float>::quiet_NaN();
    const kest::Balance balance = kest::whitePoint(single);
    expectGains(balance.gains, wanted, 0);
    EXPECT_NEAR(balance.means.blue, std::round(255 * 0.58 * 1.1) / 255, 1e-6);
    // With no number at all the gains stay 1.
    const cv::Mat none(2, 2, CV_32FC3, cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()));
    expectGains(kest::whitePoint(none).gains, {64, 64, 64}, 0);
}

TEST(WhitePoint, TheWhiteBalanceTakesItAndRefusesOnlyBlack)
{
    kest::BalanceOptions options;
    options.estimate = kest::BalanceEstimate::WhitePoint;
    kest::OtsuStats stats{};
    EXPECT_FALSE(kest::whiteBalance(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0)), stats, options));
    EXPECT_FALSE(kest::whiteBalance(cv::Mat(64, 64, CV_16UC3, cv::Scalar::all(0)), stats, options));
    // A cool slide, clipped past the bright regions' clip level: the bright
    // regions find nothing, the white point its levels.
    const cv::Mat bluish(64, 64, CV_8UC3, cv::Scalar(250, 230, 210));
    EXPECT_FALSE(kest::whiteBalance(bluish, stats));
    const auto balance = kest::whiteBalance(bluish, stats, options);
    ASSERT_TRUE(balance);
    EXPECT_EQ(balance->method, kest::BalanceMethod::WhitePoint);
    expectGains(balance->gains, {76, 70, 64}, 0);
    EXPECT_EQ(kest::parseBalanceEstimate("white-point"), kest::BalanceEstimate::WhitePoint);
    EXPECT_STREQ(kest::balanceMethodName(kest::BalanceMethod::WhitePoint), "white-point");
}

TEST(WhitePoint, TheWhiteBalanceReadsTheFramesOwnSamples)
{
    // A grey ramp with 40 white specks at 255 (0.03 % of the pixels) and a
    // red object at the top in red over a quarter of the frame, uncast: the
    // white is at the top in every channel, so no channel clipped. Scaled to
    // 512 x 512 first, the specks blurred into their neighbours would leave
    // red alone at the top, and red's white carried past it (gains 64, 97,
    // 97).
    cv::Mat frame(300, 444, CV_8UC3);
    for (int x = 0; x < frame.cols; ++x)
        frame.col(x).setTo(cv::Scalar::all(60 + 160 * x / 443));
    frame(cv::Rect(50, 150, 350, 100)).setTo(cv::Scalar(0, 40, 255));
    for (int i = 0; i < 40; ++i)
        frame.at<cv::Vec3b>(20 + 3 * (i % 10), 30 + 9 * i) = cv::Vec3b::all(255);
    kest::BalanceOptions options;
    options.estimate = kest::BalanceEstimate::WhitePoint;
    kest::OtsuStats stats{};
    const auto balance = kest::whiteBalance(frame, stats, options);
    ASSERT_TRUE(balance);
    expectGains(balance->gains, {64, 64, 64}, 0);
    // A camera's frame is read on a lattice of its own samples: every fourth
    // pixel of a 2592 x 1944 frame, the specks where the lattice falls.
    cv::Mat large;
    cv::resize(frame, large, {2592, 1944}, 0, 0, cv::INTER_NEAREST);
    EXPECT_EQ(kest::balanceLattice(large).size(), cv::Size(648, 486));
    expectGains(kest::whiteBalance(large, stats, options)->gains, {64, 64, 64}, 0);
}

} // namespace
