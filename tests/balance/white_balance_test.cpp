// The white balance end to end through the public class: bright regions found,
// gains measured there, refusals that change nothing, the caller's buffer only
// read.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "balance/balance.hpp"

namespace {

// No level between 0 and 255 has a negative mean, so a field still at -3.5 or -9 after a call was
// not written. Likewise 7 lies below 64, the lowest gain the tests here expect.
constexpr float kUntouchedStat = -3.5f;
constexpr double kUntouchedMean = -9.0;
constexpr unsigned char kUntouchedGain = 7;

// Packed BGR samples, three bytes a pixel with no padding between rows, which is the layout the
// public class takes as a bare pointer.
struct Scene {
    int width, height;
    std::vector<unsigned char> pixels;
    // A header over pixels, not a copy: writing through it changes the scene, and it is valid only
    // while the vector keeps its buffer. Building it on demand lets a copied Scene show its own
    // pixels.
    cv::Mat view()
    {
        return cv::Mat(height, width, CV_8UC3, pixels.data());
    }
};

// A ground of one colour with a rectangle of another.
Scene scene(int width, int height, cv::Vec3b ground, cv::Rect region = {}, cv::Vec3b colour = {})
{
    // The cast comes first so that the byte count is worked out in size_t rather than int.
    Scene s{width, height, std::vector<unsigned char>(static_cast<size_t>(width) * height * 3)};
    s.view().setTo(cv::Scalar(ground));
    // The default region is an empty rectangle, for which this selects no pixels and the scene
    // stays one colour.
    s.view()(region).setTo(cv::Scalar(colour));
    return s;
}

// The gains start at the marker so that a refused call can be told from one that wrote them. The
// object is kept because the means and the grey statistics are read from its fields; result has no
// value until balance() sets it.
struct Outcome {
    int result;
    unsigned char red = kUntouchedGain, green = kUntouchedGain, blue = kUntouchedGain;
    CKestImage object;
};

// Must run before the call under test, since later checks compare the fields with these markers.
void markUntouched(CKestImage& object)
{
    object.m_dMeanB = object.m_dMeanG = object.m_dMeanR = object.m_dMeanA = kUntouchedMean;
    object.m_fMean = object.m_fLowMean = object.m_fHighMean = kUntouchedStat;
}

Outcome balance(Scene& s)
{
    Outcome out;
    markUntouched(out.object);
    // The gains go out in the order red, green, blue, although the samples are stored blue first.
    out.result = out.object.WhiteBalace(&out.red, &out.green, &out.blue, s.pixels.data(), s.width, s.height);
    return out;
}

// OpenCV's own conversion gives the expected grey, so its weights and rounding need no copy here:
// (100, 150, 200) is 0.114 x 100 + 0.587 x 150 + 0.299 x 200 = 159.25, stored as 159.
int grayOf(cv::Vec3b bgr)
{
    cv::Mat grey;
    cv::cvtColor(cv::Mat(1, 1, CV_8UC3, cv::Scalar(bgr)), grey, cv::COLOR_BGR2GRAY);
    return grey.at<unsigned char>(0);
}

// A gain of 64 leaves a channel as it is. The others are 64 x the brightest mean / the channel's
// own mean, with the fraction cut off and 255 as the top.
void expectGains(const Outcome& out, int red, int green, int blue)
{
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.red, red);
    EXPECT_EQ(out.green, green);
    EXPECT_EQ(out.blue, blue);
}

// Exact equality works because the measured pixels share one colour, so their mean has no rounding
// error. The fourth mean must keep its marker after a success as well as after a refusal.
void expectMeans(const CKestImage& object, double blue, double green, double red)
{
    EXPECT_EQ(object.m_dMeanB, blue);
    EXPECT_EQ(object.m_dMeanG, green);
    EXPECT_EQ(object.m_dMeanR, red);
    EXPECT_EQ(object.m_dMeanA, kUntouchedMean);
}

// 250 x 200 = 50000 of the 262144 pixels in a 512 x 512 scene, well away from its borders.
const cv::Rect kRegion(100, 80, 250, 200);

TEST(WhiteBalace, NeutralRegionNeedsNoCorrection)
{
    Scene s = scene(512, 512, {30, 30, 30}, kRegion, {200, 200, 200});
    const Outcome out = balance(s);
    expectGains(out, 64, 64, 64);
    expectMeans(out.object, 200, 200, 200);
    // Both passes split 30 from 200.
    const double area = kRegion.area();
    // (30 x 212144 + 200 x 50000) / 262144 is about 62.42. The mean covers the whole image, while
    // the low and high means below belong to the two classes of the second split.
    EXPECT_EQ(out.object.m_fMean,
              static_cast<float>((30 * (512.0 * 512 - area) + 200 * area) / (512.0 * 512)));
    EXPECT_EQ(out.object.m_fLowMean, 30);
    EXPECT_EQ(out.object.m_fHighMean, 200);
}

TEST(WhiteBalace, GainsLiftEachChannelToTheBrightest)
{
    Scene s = scene(512, 512, {20, 25, 30}, kRegion, {100, 150, 200});
    const Outcome out = balance(s);
    // Blue is 64 x 200 / 100 = 128 exactly; green shows that the fraction is dropped.
    expectGains(out, 64, 85, 128); // 64 x 200 / 150 = 85.33
    expectMeans(out.object, 100, 150, 200);
}

TEST(WhiteBalace, GreenAboveTheClipLevelCountsWhenRedIsBelow)
{
    // The counterpart of the refused colour {200, 250, 245} further down: the same green is
    // measured here because red is lower, so a high green alone does not exclude a pixel.
    Scene s = scene(512, 512, {20, 20, 20}, kRegion, {200, 250, 230});
    const Outcome out = balance(s);
    expectGains(out, 69, 64, 80); // 64 x 250 / 230 = 69.6, 64 x 250 / 200 = 80
    expectMeans(out.object, 200, 250, 230);
}

TEST(WhiteBalace, GainsAboveUnitySaturate)
{
    // The blue mean has its own column because a level of 0 is reported as 1, which keeps the
    // division defined: 64 x 180 / 1 = 11520, held at 255.
    struct Case {
        const char* name;
        cv::Vec3b colour;
        int red, green, blue;
        double meanBlue;
    };
    for (const Case& c : std::vector<Case>{
             {"64 x 200 / 50 = 256", {50, 100, 200}, 64, 128, 255, 50},
             {"blue 0 measures 1", {0, 120, 180}, 64, 96, 255, 1},
         }) {
        SCOPED_TRACE(c.name);
        Scene s = scene(512, 512, {10, 10, 10}, kRegion, c.colour);
        const Outcome out = balance(s);
        // 256 is the first value that no longer fits a byte; without the limit it would wrap to 0.
        expectGains(out, c.red, c.green, c.blue);
        expectMeans(out.object, c.meanBlue, c.colour[1], c.colour[2]);
    }
}

TEST(WhiteBalace, ScalesBilinearly)
{
    // Every third column from column 1 is the colour: a bilinear scaling by 3
    // samples exactly those columns, where an area or nearest scaling would
    // mix in the black or miss the colour altogether.
    const cv::Vec3b colour(100, 150, 200);
    // Only the width is scaled, 1536 / 3 = 512. Output column x samples at (x + 0.5) x 3 - 0.5 =
    // 3x + 1, a whole column, so its neighbours get no weight.
    Scene s = scene(1536, 512, {0, 0, 0});
    for (int x = 1; x < s.width; x += 3)
        s.view().col(x).setTo(cv::Scalar(colour));
    const Outcome out = balance(s);
    expectGains(out, 64, 85, 128);
    expectMeans(out.object, 100, 150, 200);
    // The grey mean equals that of the colour alone only if no black column entered the scaled
    // image.
    EXPECT_EQ(out.object.m_fMean, static_cast<float>(grayOf(colour)));
}

TEST(WhiteBalace, SecondOtsuPassSplitsTheUpperClass)
{
    // Column bands of grey 10, 60 and 130 and a colour of grey 159: one pass
    // splits at 60; the second, over 60 to 159, splits at 130.
    Scene s = scene(512, 512, {10, 10, 10});
    // The bands are 128, 16, 176 and 192 columns wide, 512 together. The narrow band at 60 sits on
    // the first threshold and so shows which class the second pass puts it in.
    s.view().colRange(128, 144).setTo(cv::Scalar::all(60));
    s.view().colRange(144, 320).setTo(cv::Scalar::all(130));
    s.view().colRange(320, 512).setTo(cv::Scalar(100, 150, 200));
    const Outcome out = balance(s);
    // The 60s count in the lower class of the second pass and the 10s do not: (960 + 22880) / 192
    // is about 124.17. After a single pass the 10s would be part of this mean.
    EXPECT_EQ(out.object.m_fLowMean, static_cast<float>((16 * 60 + 176 * 130) / 192.0));
    // A single split at 60 would leave the 130s in the upper class and give about 145.1 instead.
    EXPECT_EQ(out.object.m_fHighMean, 159.0f);
    EXPECT_EQ(out.object.m_fMean, static_cast<float>((128 * 10 + 16 * 60 + 176 * 130 + 192 * 159) / 512.0));
    // The neutral 130 band must stay out of the measured region, or it would pull the gains
    // towards 64.
    expectGains(out, 64, 85, 128);
}

TEST(WhiteBalace, FirstErosionIsThreeByThree)
{
    // A band three rows high keeps its middle row through the 3 x 3 erosion;
    // a band two rows high does not, and then nothing can be measured.
    struct Case {
        int rows;
        int result;
    };
    for (const Case& c : {Case{3, 1}, Case{2, 0}}) {
        SCOPED_TRACE(c.rows);
        Scene s = scene(512, 512, {20, 20, 20}, cv::Rect(50, 100, 400, c.rows), {100, 150, 200});
        kest::OtsuStats stats{kUntouchedStat, kUntouchedStat, kUntouchedStat};
        // The mask is checked on its own first, so a failure shows whether the region or the
        // measurement is at fault.
        const cv::Mat mask = kest::brightRegionMask(s.view(), stats);
        if (c.result) {
            // Row 101, columns 51 to 448, is left by the first erosion; its
            // run measure (1 + 198) / (1 + 1) = 99 keeps columns 150 to 349.
            EXPECT_EQ(cv::countNonZero(mask), 200);
            // The total and the count inside this run are both 200, so no masked pixel lies
            // elsewhere: 51 + 99 = 150 and 448 - 99 = 349.
            EXPECT_EQ(cv::countNonZero(mask.row(101).colRange(150, 350)), 200);
        } else {
            EXPECT_EQ(cv::countNonZero(mask), 0);
        }
        const Outcome out = balance(s);
        EXPECT_EQ(out.result, c.result);
        if (c.result) {
            expectGains(out, 64, 85, 128);
        }
    }
}

TEST(WhiteBalace, UniformImageMeasuresTheCentralBlock)
{
    const cv::Vec3b colour(100, 150, 200);
    Scene s = scene(512, 512, colour);
    kest::OtsuStats stats{kUntouchedStat, kUntouchedStat, kUntouchedStat};
    const cv::Mat mask = kest::brightRegionMask(s.view(), stats);
    // No split: every grey sample stays, d = 253 and f = 203.
    cv::Mat expected(512, 512, CV_8UC1, cv::Scalar(0));
    // The block is centred: 254 + 4 + 254 = 512 columns and 204 + 104 + 204 = 512 rows.
    expected(cv::Rect(254, 204, 4, 104)).setTo(255);
    EXPECT_EQ(cv::countNonZero(mask != expected), 0);
    EXPECT_EQ(stats.mean, grayOf(colour));
    // Without a split there are no two classes, so the class means are not written, though the
    // overall mean is.
    EXPECT_EQ(stats.lowMean, kUntouchedStat);

    // The same colour at any size, scaled up or down.
    for (const auto& [width, height] :
         std::vector<std::pair<int, int>>{{512, 512}, {7, 5}, {1, 1}, {1030, 600}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        // Interpolating a constant image gives the same constant, so even a single pixel must
        // yield the same gains and means.
        Scene any = scene(width, height, colour);
        const Outcome out = balance(any);
        expectGains(out, 64, 85, 128);
        expectMeans(out.object, 100, 150, 200);
        EXPECT_EQ(out.object.m_fMean, grayOf(colour));
        EXPECT_EQ(out.object.m_fLowMean, kUntouchedStat);
        EXPECT_EQ(out.object.m_fHighMean, kUntouchedStat);
    }
}

TEST(WhiteBalance, ReadsARegionOfALargerImage)
{
    // The frame around the region would change the threshold and the scaling.
    Scene s = scene(700, 600, {90, 90, 90}, {120, 90, 460, 420}, {25, 20, 30});
    s.view()(cv::Rect(150, 100, 400, 300)).setTo(cv::Scalar(100, 150, 200));
    const cv::Mat region = s.view()(cv::Rect(120, 90, 460, 420));
    // Guards the test itself: a row of the region uses 1380 of the 2100 bytes in a row of the
    // scene. Were the region continuous, it would not differ in layout from the clone.
    ASSERT_FALSE(region.isContinuous());
    kest::OtsuStats fromRegion{}, fromCopy{};
    const auto balance = kest::whiteBalance(region, fromRegion);
    const auto copied = kest::whiteBalance(region.clone(), fromCopy);
    ASSERT_TRUE(balance && copied);
    EXPECT_EQ(balance->gains.red, 64);
    EXPECT_EQ(balance->gains.green, 85);
    EXPECT_EQ(balance->gains.blue, 128);
    // The clone has packed rows and the same samples, so a wrong row step in reading the region
    // would show up as a different statistic.
    EXPECT_EQ(fromRegion.mean, fromCopy.mean);
    EXPECT_EQ(fromRegion.lowMean, fromCopy.lowMean);
    EXPECT_EQ(fromRegion.highMean, fromCopy.highMean);
}

TEST(WhiteBalance, EmptyImageHasNothingToMeasure)
{
    // An empty image is turned down before the statistics are written, unlike an image that is
    // examined and found to have nothing to measure.
    kest::OtsuStats stats{kUntouchedStat, kUntouchedStat, kUntouchedStat};
    EXPECT_FALSE(kest::whiteBalance(cv::Mat(), stats));
    EXPECT_FALSE(kest::whiteBalance(cv::Mat(0, 5, CV_8UC3), stats));
    EXPECT_EQ(stats.mean, kUntouchedStat);
}

TEST(WhiteBalace, NothingToMeasureWritesOnlyTheStatistics)
{
    // A mean of kUntouchedStat means that the exact value is not checked, only that some value was
    // written.
    struct Case {
        const char* name;
        Scene scene;
        float mean;
    };
    std::vector<Case> cases = {
        {"uniform white is clipped", scene(512, 512, {250, 250, 250}), 250},
        {"all black has no bright region", scene(640, 480, {0, 0, 0}), 0},
        {"bright region clipped in green and red", scene(512, 512, {40, 40, 40}, kRegion, {200, 250, 245}),
         kUntouchedStat},
        {"bright region clipped in blue", scene(512, 512, {40, 40, 40}, kRegion, {250, 100, 100}),
         kUntouchedStat},
    };
    // Not const, because balance() needs the scene's writable buffer pointer.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = balance(c.scene);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.red + out.green + out.blue, 3 * kUntouchedGain);
        expectMeans(out.object, kUntouchedMean, kUntouchedMean, kUntouchedMean);
        EXPECT_NE(out.object.m_fMean, kUntouchedStat);
        if (c.mean != kUntouchedStat) {
            EXPECT_EQ(out.object.m_fMean, c.mean);
        }
    }
}

TEST(WhiteBalace, RefusalsChangeNothing)
{
    Scene s = scene(16, 16, {20, 20, 20}, {4, 4, 8, 8}, {100, 150, 200});
    const std::vector<unsigned char> before = s.pixels;
    // Each row breaks one condition and leaves the others valid. For the last, 32768 x 32768 =
    // 2^30 pixels still fit an int, but three bytes for each make 3221225472, above 2147483647.
    // The buffer holds only 16 x 16 pixels, so the refusal has to come before any read.
    struct Case {
        const char* name;
        bool nullRed, nullGreen, nullBlue, nullImage;
        int width, height;
    };
    for (const Case& c : std::vector<Case>{
             {"null image", false, false, false, true, 16, 16},
             {"null red gain", true, false, false, false, 16, 16},
             {"null green gain", false, true, false, false, 16, 16},
             {"null blue gain", false, false, true, false, 16, 16},
             {"zero width", false, false, false, false, 0, 16},
             {"negative height", false, false, false, false, 16, -1},
             {"byte count overflows", false, false, false, false, 32768, 32768},
         }) {
        SCOPED_TRACE(c.name);
        CKestImage object;
        markUntouched(object);
        unsigned char red = kUntouchedGain, green = kUntouchedGain, blue = kUntouchedGain;
        EXPECT_EQ(object.WhiteBalace(c.nullRed ? nullptr : &red, c.nullGreen ? nullptr : &green,
                                     c.nullBlue ? nullptr : &blue, c.nullImage ? nullptr : s.pixels.data(),
                                     c.width, c.height),
                  0);
        EXPECT_EQ(red + green + blue, 3 * kUntouchedGain);
        expectMeans(object, kUntouchedMean, kUntouchedMean, kUntouchedMean);
        // Here the statistics stay untouched too, because the arguments are turned down before the
        // image is examined.
        EXPECT_EQ(object.m_fMean, kUntouchedStat);
        EXPECT_EQ(object.m_fLowMean, kUntouchedStat);
        EXPECT_EQ(object.m_fHighMean, kUntouchedStat);
    }
    EXPECT_EQ(s.pixels, before);
}

TEST(WhiteBalace, CameraFrameIsOnlyRead)
{
    // A 5-megapixel frame: a smooth dark ground with fine structure, and a
    // warm bright card whose core the mask finds.
    Scene s = scene(2592, 1944, {0, 0, 0});
    // The ground stays within 10 to 40 in blue, 15 to 43 in green and 20 to 42 in red, far below
    // the card, so its structure cannot reach the bright class.
    cv::Mat frame = s.view();
    for (int y = 0; y < frame.rows; ++y) {
        cv::Vec3b* row = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < frame.cols; ++x)
            row[x] = cv::Vec3b(static_cast<unsigned char>(10 + (x * 7 + y * 3) % 31),
                               static_cast<unsigned char>(15 + (x ^ y) % 29),
                               static_cast<unsigned char>(20 + x % 23));
    }
    frame(cv::Rect(700, 500, 1200, 900)).setTo(cv::Scalar(180, 200, 220));
    const std::vector<unsigned char> before = s.pixels;
    const Outcome out = balance(s);
    EXPECT_EQ(0, std::memcmp(s.pixels.data(), before.data(), before.size()));
    expectGains(out, 64, 70, 78); // 64 x 220 / 200 = 70.4, 64 x 220 / 180 = 78.2
    // The means are exact only if no pixel blended with the ground at the card's edge is measured.
    expectMeans(out.object, 180, 200, 220);
}

} // namespace
