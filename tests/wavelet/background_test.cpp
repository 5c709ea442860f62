// The wavelet background correction: its level count and saturation
// threshold, the flattened value plane against a plain route, and the public
// correction against the whole chain built step by step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "balance/balance.hpp"
#include "reference.hpp"
#include "support/object_state.hpp"
#include "support/thread_counts.hpp"
#include "wavelet/wavelet.hpp"

namespace {

// The count is the number of halvings, each rounded down, that bring the larger side to 256 or
// below: 513 gets to 256 in one, 514 goes to 257 and then 128 in two. The largest int, 2^31 - 1,
// is still 511 after 22 halvings and 255 after 23.
TEST(Background, LevelsFromTheLargerSide)
{
    const int bounds[][2] = {{1, 0},    {256, 0},
                             {257, 1},  {513, 1},
                             {514, 2},  {1027, 2},
                             {1028, 3}, {2055, 3},
                             {2056, 4}, {4111, 4},
                             {4112, 5}, {8223, 5},
                             {8224, 6}, {std::numeric_limits<int>::max(), 23}};
    for (const auto& b : bounds) {
        EXPECT_EQ(kest::backgroundLevels(b[0], 10), b[1]) << b[0];
        EXPECT_EQ(kest::backgroundLevels(10, b[0]), b[1]) << b[0];
    }
}

TEST(Background, SaturationThresholdIsTheRoundedGeometricMean)
{
    // Saturations below the result are cleared, so 0 clears nothing and 256 clears the whole 8-bit
    // range. Unusable lower means land on one of these two ends. 1e30 x 200 is still a finite
    // float, but its root, about 1.4e16, doesn't fit an int, hence the cap at 256.
    struct Case {
        float lowMean;
        int threshold;
        int expected;
    };
    const Case cases[] = {
        {20.5f, 50, 32}, // sqrt(1025) = 32.02
        {10.0f, 40, 20},
        {77.0f, 0, 0}, // nothing is cleared
        {12.5f, 1, 4}, // sqrt(12.5) = 3.54
        {2.25f, 1, 2}, // 1.5: halves go up
        {254.0f, 254, 254},
        // A lower class mean a host left behind, never written by a split.
        {std::numeric_limits<float>::quiet_NaN(), 30, 0},
        {-4.0f, 30, 0},
        {std::numeric_limits<float>::infinity(), 30, 256},
        {1e30f, 200, 256},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kest::saturationLevel(c.lowMean, c.threshold), c.expected)
            << c.lowMean << " and " << c.threshold;
}

// The value plane's route written out plainly: shift, replicated margin,
// the reference transform, then back with rounding half to even.
cv::Mat plainFlattened(const cv::Mat& value, int levels)
{
    // The margin extends each side to the next product of 2s, 3s and 5s, so 641 becomes 648 = 8 x
    // 81. Clamping the indices repeats the last column and row into it, and subtracting 128 puts
    // the samples between -128 and 127.
    const int width = cv::getOptimalDFTSize(value.cols), height = cv::getOptimalDFTSize(value.rows);
    cv::Mat plane(height, width, CV_32FC1);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            plane.at<float>(r, c) = static_cast<float>(value.at<uchar>(std::min(r, value.rows - 1),
                                                                       std::min(c, value.cols - 1))) -
                                    128.0f;
    // A padded size that the levels don't divide, such as 750 at two levels, gives the input back
    // as it came.
    if (!kest::reference::fits(plane, levels))
        return value.clone();
    kest::reference::dwt(plane, levels);
    kest::reference::flatten(plane, levels);
    kest::reference::idwt(plane, levels);
    cv::Mat out(value.size(), CV_8UC1);
    for (int r = 0; r < value.rows; ++r)
        for (int c = 0; c < value.cols; ++c) {
            // In the default rounding mode nearbyint takes 2.5 to 2 and 3.5 to 4. The clamp has to
            // come before the cast, because converting a float such as 300 to uchar is undefined.
            // Only the original area is read back; the margin is dropped.
            const float level = std::nearbyint(plane.at<float>(r, c) + 128.0f);
            out.at<uchar>(r, c) = static_cast<uchar>(std::clamp(level, 0.0f, 255.0f));
        }
    return out;
}

// Uneven light over texture, with clipped corners so that the rounding and
// saturation of the way back matter.
cv::Mat unevenPlane(int width, int height, uint64 seed)
{
    cv::Mat plane(height, width, CV_8UC1);
    cv::RNG rng(seed);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // Light runs from -40 to 300 with up to 25 either way on top, so the dark corner
            // sticks at 0 and the bright one at 255.
            const double light = -40.0 + 340.0 * (0.7 * c / width + 0.3 * r / height);
            plane.at<uchar>(r, c) = cv::saturate_cast<uchar>(light + rng.uniform(-25.0, 25.0));
        }
    return plane;
}

struct PlaneCase {
    int width;
    int height;
    int levels;
};

TEST(Background, FlattenedPlaneMatchesPlainRoute)
{
    // 641 and 257 x 10 have margins (648, 270); 1000 x 750 is left alone.
    const PlaneCase cases[] = {{640, 480, 2}, {641, 480, 2}, {257, 10, 1}, {300, 243, 1}, {1000, 750, 2}};
    // 300 x 243 needs no margin, as 243 = 3^5 is already such a product, but an odd height can't
    // be halved evenly, so this plane is expected back unchanged too.
    for (const PlaneCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const cv::Mat original = unevenPlane(c.width, c.height, c.width);
        const cv::Mat expected = plainFlattened(original, c.levels);
        // Each run needs a fresh copy, because flattenBackground rewrites the plane it is given. A
        // failing ASSERT_TRUE leaves only the lambda, not the whole test.
        kest::testing::atEveryThreadCount([&] {
            cv::Mat value = original.clone();
            ASSERT_TRUE(kest::flattenBackground(value, c.levels));
            EXPECT_EQ(cv::norm(value, expected, cv::NORM_INF), 0.0);
        });
    }
}

TEST(Background, ConstantPlaneStaysConstant)
{
    // With a margin the copies of the last column and row keep the plane flat;
    // a margin at mid-grey would pull the band mean and the right edge.
    const PlaneCase sizes[] = {{641, 480, 2}, {257, 10, 1}, {1280, 960, 3}};
    // 0 and 255 would show a drift or a wrap at the ends of the range; 1280 x 960 is the case
    // without a margin.
    for (const PlaneCase& s : sizes)
        for (const int level : {0, 1, 77, 200, 254, 255}) {
            SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " at " +
                         std::to_string(level));
            cv::Mat value(s.height, s.width, CV_8UC1, cv::Scalar(level));
            ASSERT_TRUE(kest::flattenBackground(value, s.levels));
            EXPECT_EQ(cv::countNonZero(value != level), 0);
        }
}

TEST(Background, PlanesTheTransformCannotTakeAreLeftAlone)
{
    // 1944 and 750 are not multiples of 2^levels; 16 is exactly 2^4.
    const PlaneCase cases[] = {{2592, 1944, 4}, {1000, 750, 2}, {4096, 16, 4}};
    for (const PlaneCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const cv::Mat original = unevenPlane(c.width, c.height, 3);
        cv::Mat value = original.clone();
        // Leaving the plane alone still returns true, so the return value doesn't tell a caller
        // whether anything was flattened.
        EXPECT_TRUE(kest::flattenBackground(value, c.levels));
        EXPECT_EQ(cv::norm(value, original, cv::NORM_INF), 0.0);
    }
}

// A grey image lit unevenly, brightness = a smooth ramp times a texture;
// tex receives the texture's relative contrast.
cv::Mat unevenlyLit(int width, int height, cv::Mat& texture)
{
    // Brightness goes from 70 to 180 and the texture swings it by up to a quarter, so the peak of
    // 225 doesn't clip. The texture is stored before any rounding, in the caller's matrix, which
    // create() allocates to this size.
    cv::Mat grey(height, width, CV_8UC1);
    texture.create(height, width, CV_32FC1);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const double ramp = 70.0 + 110.0 * (0.6 * c / (width - 1) + 0.4 * r / (height - 1));
            const double t = 0.25 * std::sin(2 * CV_PI * c / 12.0) * std::sin(2 * CV_PI * r / 10.0);
            texture.at<float>(r, c) = static_cast<float>(t);
            grey.at<uchar>(r, c) = cv::saturate_cast<uchar>(ramp * (1.0 + t));
        }
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    return colour;
}

// Pearson's correlation: 1 for a brighter or stronger copy of the same pattern, so neither level
// nor strength counts. A constant input gives 0 / 0, a NaN, which fails the comparison with 0.9.
double correlation(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat x, y;
    a.convertTo(x, CV_64F);
    b.convertTo(y, CV_64F);
    x -= cv::mean(x);
    y -= cv::mean(y);
    return x.dot(y) / std::sqrt(x.dot(x) * y.dot(y));
}

// The value plane of a corrected image is flat at large scale and keeps the
// texture in every quadrant.
void expectFlatTextured(const cv::Mat& input, const cv::Mat& output, const cv::Mat& texture)
{
    cv::Mat hsvIn, hsvOut, valueIn, valueOut;
    cv::cvtColor(input, hsvIn, cv::COLOR_BGR2HSV);
    cv::cvtColor(output, hsvOut, cv::COLOR_BGR2HSV);
    cv::extractChannel(hsvIn, valueIn, 2);
    cv::extractChannel(hsvOut, valueOut, 2);
    const int w = input.cols / 2, h = input.rows / 2;
    std::vector<double> before, after;
    for (int q = 0; q < 4; ++q) {
        const cv::Rect quadrant((q % 2) * w, (q / 2) * h, w, h);
        before.push_back(cv::mean(valueIn(quadrant))[0]);
        after.push_back(cv::mean(valueOut(quadrant))[0]);
        EXPECT_GT(correlation(valueOut(quadrant), texture(quadrant)), 0.9) << "quadrant " << q;
        cv::Scalar mean, deviation;
        // Correlation would accept a texture faded to almost nothing, so its strength is checked
        // as well. The product of sines times 0.25 has a deviation of 0.125, about 16 at a
        // brightness of 125, and 8 is half of that.
        cv::meanStdDev(valueOut(quadrant), mean, deviation);
        EXPECT_GT(deviation[0], 8.0) << "quadrant " << q;
    }
    // The input's quadrants must differ clearly, by about 110 x 0.5 = 55 from corner to corner, or
    // a flat output would prove nothing.
    ASSERT_GT(*std::max_element(before.begin(), before.end()) -
                  *std::min_element(before.begin(), before.end()),
              40.0);
    EXPECT_LE(*std::max_element(after.begin(), after.end()) - *std::min_element(after.begin(), after.end()),
              2.0);
}

TEST(Background, FlattensUnevenLightAndKeepsTexture)
{
    cv::Mat texture;
    const cv::Mat input = unevenlyLit(1280, 960, texture);
    cv::Mat image = input.clone();
    kest::OtsuStats stats{1, 2, 3};
    ASSERT_TRUE(kest::correctBackground(image, stats));
    expectFlatTextured(input, image, texture);
}

// A larger side of 256 gives no levels, so the function refuses. The statistics start at 1, 2 and
// 3 so that a write made before the refusal would show.
TEST(Background, SmallImagesAreRefusedUnchanged)
{
    cv::Mat image(256, 200, CV_8UC3);
    cv::randu(image, 0, 256);
    const cv::Mat before = image.clone();
    kest::OtsuStats stats{1, 2, 3};
    EXPECT_FALSE(kest::correctBackground(image, stats));
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0);
    EXPECT_EQ(stats.mean, 1.0f);
    EXPECT_EQ(stats.lowMean, 2.0f);
    EXPECT_EQ(stats.highMean, 3.0f);
}

// ---------------------------------------------------------------------------
// The public correction.

// A coloured, unevenly lit scene with a bright, slightly warm region for the
// white balance to measure, and patches of weak and strong colour.
cv::Mat scene(int width, int height)
{
    // The seed comes from the size, so the same size gives the same image in each test.
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(width * 7919 + height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const double light = 0.6 + 0.4 * c / width;
            const double grain = rng.uniform(-12.0, 12.0);
            cv::Vec3b& p = image.at<cv::Vec3b>(r, c);
            p[0] = cv::saturate_cast<uchar>(light * 70 + grain);
            p[1] = cv::saturate_cast<uchar>(light * 90 + grain);
            p[2] = cv::saturate_cast<uchar>(light * 100 + grain);
        }
    image(cv::Rect(width / 3, height / 4, width / 3, height / 2)).setTo(cv::Scalar(170, 190, 200));
    image(cv::Rect(width / 12, height / 8, width / 6, height / 4)).setTo(cv::Scalar(60, 150, 70));
    image(cv::Rect(3 * width / 4, height / 2, width / 6, height / 3)).setTo(cv::Scalar(120, 110, 118));
    return image;
}

struct Outcome {
    int result;
    cv::Mat image;
    CKestImage state;
};

// The correction built step by step from the public white balance, OpenCV and
// the plain route.
Outcome expectedCorrection(const cv::Mat& input)
{
    Outcome out;
    out.image = input.clone();
    unsigned char gains[3]; // red, green, blue
    // The gains come back in red, green, blue order. The call may also change the object's
    // statistics, so `state` matters even when it fails.
    if (!out.state.WhiteBalace(&gains[0], &gains[1], &gains[2], out.image.data, input.cols, input.rows)) {
        out.result = 0;
        return out;
    }
    for (int r = 0; r < input.rows; ++r)
        for (int c = 0; c < input.cols; ++c) {
            // A gain of 64 leaves a channel as it is. Pixels are stored blue, green, red and the
            // gains the other way round, hence 2 - ch. The division truncates, and the cap at 255
            // comes before the cast, which would otherwise wrap.
            cv::Vec3b& p = out.image.at<cv::Vec3b>(r, c);
            for (int ch = 0; ch < 3; ++ch)
                p[ch] = static_cast<uchar>(std::min(255, p[ch] * gains[2 - ch] / 64));
        }
    int levels = 0;
    for (int side = std::max(input.cols, input.rows); side > 256; side /= 2)
        ++levels;
    // Too small to flatten: the result is 0, yet the image keeps the gains already applied, so 0
    // doesn't mean an untouched buffer.
    if (levels == 0) {
        out.result = 0;
        return out;
    }
    cv::Mat hsv, planes[3];
    cv::cvtColor(out.image, hsv, cv::COLOR_BGR2HSV);
    cv::split(hsv, planes);
    planes[2] = plainFlattened(planes[2], levels);
    // The second Otsu call starts from the statistics the white balance left behind. If it finds
    // no split it leaves them as they are, and the lower mean used below is then the older one.
    kest::OtsuStats stats{out.state.m_fMean, out.state.m_fLowMean, out.state.m_fHighMean};
    const int t = kest::otsuThreshold(planes[1], 1, stats);
    out.state.m_fMean = stats.mean;
    out.state.m_fLowMean = stats.lowMean;
    out.state.m_fHighMean = stats.highMean;
    // The geometric mean of the lower class mean and the Otsu threshold, rounded with halves up.
    // The product is taken in float, so its rounding is part of the expected result.
    const float p = stats.lowMean * t;
    const int threshold = static_cast<int>(static_cast<double>(std::sqrt(p)) + 0.5);
    // Strictly below: a saturation equal to the threshold survives.
    planes[1].setTo(0, planes[1] < threshold);
    // The blur comes after the flattening and touches the value plane alone. A sigma of 0 lets
    // OpenCV derive it from the 3 x 3 kernel.
    cv::GaussianBlur(planes[2], planes[2], {3, 3}, 0, 0, cv::BORDER_REPLICATE);
    cv::merge(planes, 3, hsv);
    cv::cvtColor(hsv, out.image, cv::COLOR_HSV2BGR);
    out.result = 1;
    return out;
}

void expectSameState(const CKestImage& actual, const CKestImage& expected)
{
    EXPECT_TRUE(kest::testing::stateOf(actual).sameValues(kest::testing::stateOf(expected)));
}

// A new object for each run, so no statistics from one thread count reach the next.
Outcome corrected(const cv::Mat& input)
{
    Outcome out;
    out.image = input.clone();
    out.result = out.state.DWTBkgndCorrect(out.image.data, input.cols, input.rows, 3);
    return out;
}

// `result` is the method's return code: 0 when only the white balance was applied, 1 even where
// the flattening is skipped.
struct Size {
    int width;
    int height;
    int result;
};

TEST(DWTBkgndCorrect, MatchesTheChainStepByStep)
{
    const Size sizes[] = {
        {256, 256, 0},   // white balance only
        {640, 480, 1},   // two levels, no margin
        {641, 480, 1},   // seven margin columns
        {257, 10, 1},    // one level, margins on both sides
        {1000, 750, 1},  // 750 is not a multiple of 4: no flattening
        {2592, 1944, 1}, // 1944 is not a multiple of 16: no flattening
        {4096, 16, 1},   // a side of exactly 2^4: no flattening
        {30000, 12, 1},  // rows converted and blurred one at a time
    };
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const cv::Mat input = scene(s.width, s.height);
        const Outcome expected = expectedCorrection(input);
        // The plain chain is checked first, against the table and for having changed the input, so
        // two routes that both do nothing can't pass as a match.
        EXPECT_EQ(expected.result, s.result);
        EXPECT_GT(cv::norm(expected.image, input, cv::NORM_INF), 0.0);
        kest::testing::atEveryThreadCount([&] {
            const Outcome actual = corrected(input);
            EXPECT_EQ(actual.result, s.result);
            EXPECT_EQ(cv::norm(actual.image, expected.image, cv::NORM_INF), 0.0);
            expectSameState(actual.state, expected.state);
        });
    }
}

TEST(DWTBkgndCorrect, SingleLevelSaturationUsesTheKeptLowerMean)
{
    // Neither Otsu call finds a split in a uniform image, so the saturation
    // threshold comes from the lower-class mean the object already held:
    // sqrt(100 x 1) = 10 clears the balanced pixel's saturation of 1; 0 keeps it.
    struct Case {
        float keptLowMean;
        cv::Vec3b expected;
    };
    for (const Case& c : {Case{100, {200, 200, 200}}, Case{0, {200, 199, 200}}}) {
        SCOPED_TRACE(c.keptLowMean);
        // Gains of 128 for blue, 85 for green and 64 for red turn this into 200, 199, 200: 100 x
        // 128 / 64 = 200, and 150 x 85 / 64 is 199 after truncation. The saturation is then 255 x
        // 1 / 200, which rounds to 1.
        cv::Mat image(480, 641, CV_8UC3, cv::Scalar(100, 150, 200));
        CKestImage object;
        object.m_fLowMean = c.keptLowMean;
        ASSERT_EQ(object.DWTBkgndCorrect(image.data, image.cols, image.rows, 3), 1);
        EXPECT_EQ(object.m_fLowMean, c.keptLowMean);
        const cv::Mat expected(image.size(), CV_8UC3, cv::Scalar(c.expected));
        EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
    }
}

TEST(DWTBkgndCorrect, ConstantValuePlaneStaysConstant)
{
    // Balanced to blue 200, green 199, red 200: the value plane is 200
    // everywhere, margin columns included.
    cv::Mat input(480, 641, CV_8UC3, cv::Scalar(100, 150, 200));
    const Outcome actual = corrected(input);
    ASSERT_EQ(actual.result, 1);
    EXPECT_EQ(cv::norm(actual.image, expectedCorrection(input).image, cv::NORM_INF), 0.0);
    cv::Mat hsv, value;
    cv::cvtColor(actual.image, hsv, cv::COLOR_BGR2HSV);
    cv::extractChannel(hsv, value, 2);
    EXPECT_EQ(cv::countNonZero(value != 200), 0);
}

TEST(DWTBkgndCorrect, FlattensUnevenLightAndKeepsTexture)
{
    cv::Mat texture;
    const cv::Mat input = unevenlyLit(1280, 960, texture);
    const Outcome actual = corrected(input);
    ASSERT_EQ(actual.result, 1);
    expectFlatTextured(input, actual.image, texture);
}

// Seven different values, so a field that is overwritten or swapped with another shows up in the
// comparison.
void setState(CKestImage& kest)
{
    kest.m_dMeanB = 11;
    kest.m_dMeanG = 12;
    kest.m_dMeanR = 13;
    kest.m_dMeanA = 14;
    kest.m_fMean = 15;
    kest.m_fLowMean = 16;
    kest.m_fHighMean = 17;
}

TEST(DWTBkgndCorrect, RefusalsChangeNothing)
{
    struct Refusal {
        const char* name;
        bool null;
        int width, height, channels;
    };
    // 40000 x 20000 x 3 is 2.4 billion, above the int limit of 2147483647. The buffer holds only
    // 320 x 300 pixels, so this size has to be refused before the pixels are read.
    const Refusal refusals[] = {
        {"null buffer", true, 320, 300, 3},       {"one channel", false, 320, 300, 1},
        {"four channels", false, 320, 300, 4},    {"zero width", false, 0, 300, 3},
        {"negative width", false, -320, 300, 3},  {"zero height", false, 320, 0, 3},
        {"negative height", false, 320, -300, 3}, {"byte count beyond an int", false, 40000, 20000, 3},
    };
    const cv::Mat input = scene(320, 300);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Four bytes a pixel leave room for the four-channel case. The part past the image holds
        // 0x5a, so a write there would show in the comparison too.
        std::vector<unsigned char> buffer(input.total() * 4, 0x5a);
        std::memcpy(buffer.data(), input.data, input.total() * 3);
        const std::vector<unsigned char> before = buffer;
        CKestImage kest, untouched;
        setState(kest);
        setState(untouched);
        EXPECT_EQ(kest.DWTBkgndCorrect(r.null ? nullptr : buffer.data(), r.width, r.height, r.channels), 0);
        EXPECT_EQ(buffer, before);
        expectSameState(kest, untouched);
    }
}

TEST(DWTBkgndCorrect, WithoutBalanceTheBufferIsUnchanged)
{
    // All black: no bright region; clipped white: no pixel to measure.
    for (const int level : {0, 250}) {
        SCOPED_TRACE(level);
        const cv::Mat input(300, 320, CV_8UC3, cv::Scalar::all(level));
        // `reference` runs the white balance alone from the same starting state, so the two match
        // only if the correction changes nothing more once the balance fails.
        CKestImage kest, reference;
        setState(kest);
        setState(reference);
        cv::Mat image = input.clone();
        unsigned char r, g, b;
        ASSERT_EQ(reference.WhiteBalace(&r, &g, &b, image.data, 320, 300), 0);
        EXPECT_EQ(kest.DWTBkgndCorrect(image.data, 320, 300, 3), 0);
        EXPECT_EQ(cv::norm(image, input, cv::NORM_INF), 0.0);
        // Only the white balance's Otsu statistics have changed.
        expectSameState(kest, reference);
    }
}

TEST(BackgroundCorrection, OutcomeBalanceAndStateAsTheMethodGivesThem)
{
    using Outcome = kest::BackgroundOutcome;
    // Outcome is the library's enumeration here; the alias hides the struct of the same name that
    // the tests above use.
    struct Case {
        const char* name;
        cv::Mat input;
        Outcome outcome;
    };
    const Case cases[] = {
        {"256 x 256: balanced only", scene(256, 256), Outcome::TooSmall},
        {"640 x 480", scene(640, 480), Outcome::Corrected},
        {"257 x 10, margins", scene(257, 10), Outcome::Corrected},
        {"1000 x 750: 750 is no multiple of 4", scene(1000, 750), Outcome::NotFlattened},
        {"4096 x 16: a side of exactly 2^4", scene(4096, 16), Outcome::NotFlattened},
        {"all black: no bright region", cv::Mat(300, 320, CV_8UC3, cv::Scalar::all(0)), Outcome::NoBalance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both start from the same primed state. The method updates its own object, while the free
        // function never sees `pure`, whose statistics and means are copied in by hand. A match
        // shows that `stats` and the result carry what the method stores.
        CKestImage method, pure;
        kest::testing::primeObject(method);
        kest::testing::primeObject(pure);
        cv::Mat byMethod = c.input.clone();
        const int code = method.DWTBkgndCorrect(byMethod.data, byMethod.cols, byMethod.rows, 3);

        cv::Mat image = c.input.clone();
        kest::OtsuStats stats{pure.m_fMean, pure.m_fLowMean, pure.m_fHighMean};
        const kest::BackgroundResult result = kest::backgroundCorrection(image, stats);
        EXPECT_EQ(result.outcome, c.outcome);
        // NotFlattened counts as done and gives 1; TooSmall and NoBalance give 0.
        EXPECT_EQ(code, kest::isBackgroundDone(result.outcome) ? 1 : 0);
        EXPECT_EQ(cv::norm(image, byMethod, cv::NORM_INF), 0.0);
        pure.m_fMean = stats.mean;
        pure.m_fLowMean = stats.lowMean;
        pure.m_fHighMean = stats.highMean;

        unsigned char gains[3]; // red, green, blue
        CKestImage balancer;
        const int balanced =
            balancer.WhiteBalace(&gains[0], &gains[1], &gains[2], c.input.data, c.input.cols, c.input.rows);
        // A TooSmall outcome still carries its balance, since the gains were applied before the
        // size stopped the work.
        ASSERT_EQ(result.balance.has_value(), balanced == 1);
        // Without a balance the primed means stay in place, and the method must leave them alone
        // too.
        if (result.balance) {
            EXPECT_EQ(result.balance->gains.red, gains[0]);
            EXPECT_EQ(result.balance->gains.green, gains[1]);
            EXPECT_EQ(result.balance->gains.blue, gains[2]);
            pure.m_dMeanB = result.balance->means.blue;
            pure.m_dMeanG = result.balance->means.green;
            pure.m_dMeanR = result.balance->means.red;
        }
        expectSameState(pure, method);
    }
}

} // namespace
