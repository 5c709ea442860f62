// The white balance's options: the clip level, the fallbacks for images
// without a qualifying bright region, and defaults that are the object's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "balance/balance.hpp"

namespace {

using kest::BalanceFallback;
using kest::BalanceMethod;
using kest::BalanceOptions;

TEST(BalanceOptions, DefaultsGiveTheObjectsResult)
{
    cv::Mat random(300, 420, CV_8UC3);
    cv::randu(random, 0, 256);
    cv::Mat scene(480, 640, CV_8UC3, cv::Scalar(20, 25, 30));
    scene(cv::Rect(100, 80, 250, 200)).setTo(cv::Scalar(100, 150, 200));
    for (const cv::Mat& image : {random, scene}) {
        CKestImage object;
        unsigned char gains[3] = {};
        const int result =
            object.WhiteBalace(&gains[0], &gains[1], &gains[2], image.data, image.cols, image.rows);
        kest::OtsuStats stats{};
        const auto balance = kest::whiteBalance(image, stats, BalanceOptions{});
        ASSERT_EQ(balance.has_value(), result == 1);
        EXPECT_EQ(std::memcmp(&stats.mean, &object.m_fMean, sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&stats.lowMean, &object.m_fLowMean, sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&stats.highMean, &object.m_fHighMean, sizeof(float)), 0);
        if (!balance)
            continue;
        EXPECT_EQ(balance->method, BalanceMethod::BrightRegions);
        EXPECT_EQ(balance->gains.red, gains[0]);
        EXPECT_EQ(balance->gains.green, gains[1]);
        EXPECT_EQ(balance->gains.blue, gains[2]);
        EXPECT_EQ(balance->means.blue, object.m_dMeanB);
    }
}

TEST(BalanceOptions, ClipLevelIsInclusive)
{
    struct Case {
        int clip;
        cv::Vec3b bgr;
        bool qualifies;
    };
    const Case cases[] = {
        {250, {250, 100, 100}, true},  {250, {251, 100, 100}, false}, {250, {200, 251, 250}, true},
        {250, {200, 251, 251}, false}, {255, {255, 255, 255}, true},  {0, {0, 0, 9}, true},
        {0, {1, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "clip " << c.clip << " " << c.bgr);
        const cv::Mat colour(1, 1, CV_8UC3, cv::Scalar(c.bgr));
        const cv::Mat mask(1, 1, CV_8UC1, cv::Scalar(1));
        EXPECT_EQ(kest::colourTemperature(colour, mask, c.clip).has_value(), c.qualifies);
    }
}

// A bright-field slide under a bluish light: a grainy background whose blue
// lies above 240 everywhere, and pink stained cells.
cv::Mat coolSlide()
{
    cv::Mat slide(600, 800, CV_8UC3);
    cv::RNG rng(7);
    for (int y = 0; y < slide.rows; ++y)
        for (int x = 0; x < slide.cols; ++x) {
            const int grain = rng.uniform(-3, 4);
            slide.at<cv::Vec3b>(y, x) =
                cv::Vec3b(cv::saturate_cast<uchar>(250 + grain), cv::saturate_cast<uchar>(234 + grain),
                          cv::saturate_cast<uchar>(212 + grain));
        }
    for (int cell = 0; cell < 40; ++cell) {
        // One draw per statement: C++ leaves the order of a call's arguments
        // to the compiler (g++ and clang++ differ), and this is the order the
        // fixture has always been drawn in.
        const int y = rng.uniform(30, 570);
        const int x = rng.uniform(30, 770);
        const cv::Point centre(x, y);
        cv::circle(slide, centre, rng.uniform(8, 25), cv::Scalar(205, 150, 195), cv::FILLED);
    }
    return slide;
}

// The largest difference between the channels of the median background pixel
// (the cells are a minority) after the gains.
int backgroundSpread(const cv::Mat& image, const kest::Gains& gains)
{
    cv::Mat balanced = image.clone();
    kest::applyGains(balanced, gains);
    int spread = 0;
    int levels[3];
    for (int c = 0; c < 3; ++c) {
        cv::Mat channel;
        cv::extractChannel(balanced, channel, c);
        cv::Mat row = channel.reshape(1, 1).clone();
        std::nth_element(row.ptr(), row.ptr() + row.cols / 2, row.ptr() + row.cols);
        levels[c] = row.at<uchar>(row.cols / 2);
    }
    spread = std::max({levels[0], levels[1], levels[2]}) - std::min({levels[0], levels[1], levels[2]});
    return spread;
}

TEST(BalanceOptions, CoolCastSlideIsBalancedByTheFallbackAndSaysSo)
{
    const cv::Mat slide = coolSlide();
    const kest::Gains unity{64, 64, 64};
    ASSERT_GE(backgroundSpread(slide, unity), 36);
    kest::OtsuStats stats{};
    EXPECT_FALSE(kest::whiteBalance(slide, stats));

    struct Case {
        const char* name;
        BalanceOptions options;
        BalanceMethod method;
        int spread;
    };
    const Case cases[] = {
        {"clip raised", {255, BalanceFallback::None}, BalanceMethod::BrightRegions, 3},
        {"grey world", {kest::kClipLevel, BalanceFallback::GreyWorld}, BalanceMethod::GreyWorld, 6},
        {"white patch", {kest::kClipLevel, BalanceFallback::WhitePatch}, BalanceMethod::WhitePatch, 3},
        // The fallback is only for images the bright regions cannot balance.
        {"clip raised, with a fallback", {255, BalanceFallback::GreyWorld}, BalanceMethod::BrightRegions, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto balance = kest::whiteBalance(slide, stats, c.options);
        ASSERT_TRUE(balance);
        EXPECT_EQ(balance->method, c.method);
        EXPECT_LE(backgroundSpread(slide, balance->gains), c.spread);
    }
}

TEST(BalanceOptions, FallbacksMeasureWhatTheyTakeAsNeutral)
{
    // Uniform 250 / 200 / 180: blue lies above the clip level, so only a
    // fallback balances it; both measure the one colour.
    const cv::Mat uniform(300, 400, CV_8UC3, cv::Scalar(250, 200, 180));
    // A dark ground with a bright patch of 4 % of the view: the white patch
    // measures the patch alone, the grey world the whole view.
    cv::Mat patch(512, 512, CV_8UC3, cv::Scalar(40, 50, 60));
    const int inside = 100 * 105, total = 512 * 512;
    patch(cv::Rect(100, 100, 100, 105)).setTo(cv::Scalar(250, 240, 200));
    const auto whole = [&](int patchLevel, int groundLevel) {
        return static_cast<double>((patchLevel * inside + groundLevel * (total - inside)) / total);
    };
    struct Case {
        const char* name;
        const cv::Mat& image;
        BalanceFallback fallback;
        kest::ColourMeans means;
    };
    const Case cases[] = {
        {"uniform, grey world", uniform, BalanceFallback::GreyWorld, {250, 200, 180}},
        {"uniform, white patch", uniform, BalanceFallback::WhitePatch, {250, 200, 180}},
        {"patch, white patch", patch, BalanceFallback::WhitePatch, {250, 240, 200}},
        {"patch, grey world",
         patch,
         BalanceFallback::GreyWorld,
         {whole(250, 40), whole(240, 50), whole(200, 60)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kest::OtsuStats stats{};
        const auto balance = kest::whiteBalance(c.image, stats, {kest::kClipLevel, c.fallback});
        ASSERT_TRUE(balance);
        EXPECT_EQ(balance->means.blue, c.means.blue);
        EXPECT_EQ(balance->means.green, c.means.green);
        EXPECT_EQ(balance->means.red, c.means.red);
        // Gains as the bright regions' would be: 64 x largest / mean.
        const double largest = std::max({c.means.blue, c.means.green, c.means.red});
        EXPECT_EQ(balance->gains.red, static_cast<int>(64 * largest / c.means.red));
        EXPECT_EQ(balance->gains.blue, static_cast<int>(64 * largest / c.means.blue));
    }
}

TEST(BalanceOptions, NamesReadBack)
{
    for (const BalanceFallback f :
         {BalanceFallback::None, BalanceFallback::GreyWorld, BalanceFallback::WhitePatch})
        EXPECT_EQ(kest::parseBalanceFallback(kest::balanceFallbackName(f)), f);
    EXPECT_STREQ(kest::balanceMethodName(BalanceMethod::BrightRegions), "bright-regions");
    // Both spellings are taken; the names given back are the grey ones.
    EXPECT_EQ(kest::parseBalanceFallback("gray-world"), BalanceFallback::GreyWorld);
    EXPECT_STREQ(kest::balanceFallbackName(BalanceFallback::GreyWorld), "grey-world");
    EXPECT_FALSE(kest::parseBalanceFallback("greyworld"));
    EXPECT_FALSE(kest::isValidBalanceOptions({256, BalanceFallback::None}));
    EXPECT_FALSE(kest::isValidBalanceOptions({-1, BalanceFallback::None}));
}

} // namespace

namespace {

// A lens-capped frame: noise of levels 0 to 30 in every channel.
cv::Mat darkNoise()
{
    cv::Mat noise(480, 640, CV_8UC3);
    cv::theRNG().state = 7;
    cv::randu(noise, 0, 31);
    return noise;
}

TEST(BalanceOptions, FloorRefusesTheBrightRegionsOfADarkFrameAndTheObjectKeepsThem)
{
    const cv::Mat noise = darkNoise();
    kest::OtsuStats stats{};
    // The object's options (floor 0) find "bright regions" in the noise, and
    // so does the object itself, unchanged.
    const auto taken = kest::whiteBalance(noise, stats);
    ASSERT_TRUE(taken);
    const double brightest = std::max({taken->means.blue, taken->means.green, taken->means.red});
    EXPECT_LT(brightest, 32);
    CKestImage object;
    unsigned char gains[3] = {};
    ASSERT_EQ(object.WhiteBalace(&gains[0], &gains[1], &gains[2], noise.data, noise.cols, noise.rows), 1);
    EXPECT_EQ(gains[0], taken->gains.red);
    EXPECT_EQ(gains[2], taken->gains.blue);

    struct Case {
        const char* name;
        BalanceOptions options;
        bool found;
        BalanceMethod method;
    };
    const int level = static_cast<int>(brightest);
    const Case cases[] = {
        {"floor at the regions' brightest mean",
         {kest::kClipLevel, BalanceFallback::None, level},
         true,
         BalanceMethod::BrightRegions},
        {"floor above it",
         {kest::kClipLevel, BalanceFallback::None, level + 1},
         false,
         BalanceMethod::BrightRegions},
        {"floor above it, grey world",
         {kest::kClipLevel, BalanceFallback::GreyWorld, 32},
         true,
         BalanceMethod::GreyWorld},
        {"floor above it, white patch",
         {kest::kClipLevel, BalanceFallback::WhitePatch, 255},
         true,
         BalanceMethod::WhitePatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto balance = kest::whiteBalance(noise, stats, c.options);
        ASSERT_EQ(balance.has_value(), c.found);
        if (balance) {
            EXPECT_EQ(balance->method, c.method);
        }
    }
    EXPECT_FALSE(kest::isValidBalanceOptions({kest::kClipLevel, BalanceFallback::None, 256}));
    EXPECT_FALSE(kest::isValidBalanceOptions({kest::kClipLevel, BalanceFallback::None, -1}));
}

} // namespace
