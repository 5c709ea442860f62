// The flat field of ordinary frames: stacks of small synthetic frames under a
// known field (flat scenes, textured scenes, moving objects, a dark offset;
// 8-bit, 16-bit and float; grey and colour; vignetting, and shadings beside
// it that no vignetting holds), each estimate within its bound;
// brightness, the given dark field, the stack's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "estimate/estimate.hpp"

namespace {

constexpr int kSide = 96;

enum class Shading { Radial, Bump, Ripple };

// 1 at the centre, off-centre radial fall-off to about 0.6 in the far corner;
// channel c falls off as the grey field to the power 1 + 0.3 c. Shadings no
// vignetting holds, on that fall-off: a bright bump off the axis (a sixth
// of the side wide, 25 % up), or a ripple of two cycles along x (10 %).
cv::Mat truthField(int channels, Shading shading = Shading::Radial)
{
    std::vector<cv::Mat> planes;
    for (int c = 0; c < channels; ++c) {
        cv::Mat f(kSide, kSide, CV_32F);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                const double u = (x + 0.5) / kSide - 0.55;
                const double v = (y + 0.5) / kSide - 0.45;
                double g = std::pow(1 - 0.8 * (u * u + v * v), 1 + 0.3 * c);
                if (shading == Shading::Bump) {
                    const double du = (x + 0.5) / kSide - 0.25;
                    const double dv = (y + 0.5) / kSide - 0.75;
                    g *= 1 + 0.25 * std::exp(-(du * du + dv * dv) / (2 * 0.08 * 0.08));
                } else if (shading == Shading::Ripple) {
                    g *= 1 + 0.1 * std::cos(4 * CV_PI * (x + 0.5) / kSide);
                }
                f.at<float>(y, x) = float(g);
            }
        planes.push_back(f);
    }
    cv::Mat field;
    cv::merge(planes, field);
    return field;
}

enum class Scene { Flat, Textured, MovingObject, LargeObjects };

// Scene of frame i, values about 40 to 200, with some black in the textured ones.
cv::Mat scene(Scene kind, int i, int channels)
{
    cv::Mat s(kSide, kSide, CV_32FC(channels), cv::Scalar::all(120));
    if (kind == Scene::Textured) {
        cv::RNG rng(uint64(1000 + i));
        cv::Mat noise(kSide, kSide, CV_32FC(channels));
        rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(1));
        cv::GaussianBlur(noise, noise, cv::Size(), 2.0);
        noise.convertTo(s, CV_32F, 360.0, 120.0 - 180.0);
        s = cv::max(s, 0.0);
        cv::rectangle(s, cv::Rect((i * 13) % 80, (i * 29) % 80, 10, 10), cv::Scalar::all(0), cv::FILLED);
    } else if (kind == Scene::MovingObject) {
        cv::circle(s, cv::Point((i * 23) % kSide, (i * 37) % kSide), 14, cv::Scalar::all(i % 2 ? 250 : 10),
                   cv::FILLED);
    } else if (kind == Scene::LargeObjects) {
        // A bright disc over about a third of each frame, at a new place in
        // each: a sample is covered in about a third of the frames, always
        // brighter.
        cv::circle(s, cv::Point((i * 23) % kSide, (i * 37) % kSide), 32, cv::Scalar::all(250), cv::FILLED);
    }
    return s;
}

struct Case {
    std::string name;
    Scene scene;
    int frames;
    int depth;
    int channels;
    double offset;     // a dark offset in the frames (estimated)
    double fieldBound; // RMS of estimate / truth - 1
    Shading shading = Shading::Radial;
};

// Shown by its name: GoogleTest would otherwise print the case's bytes,
// padding and all.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<cv::Mat> stackOf(const Case& c, const cv::Mat& field, std::vector<double>& brightness)
{
    const double unit = c.depth == CV_16U ? 256.0 : c.depth == CV_32F ? 1.0 / 255 : 1.0;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < c.frames; ++i) {
        const double b = 0.75 + 0.25 * ((i * 7) % 10) / 9.0;
        brightness.push_back(b);
        cv::Mat lit = scene(c.scene, i, c.channels).mul(field) * b + cv::Scalar::all(c.offset);
        cv::Mat frame;
        lit.convertTo(frame, c.depth, unit);
        frames.push_back(frame);
    }
    return frames;
}

double rmsError(const cv::Mat& estimate, const cv::Mat& truth)
{
    std::vector<cv::Mat> e, t;
    cv::split(estimate, e);
    cv::split(truth, t);
    double sum = 0;
    for (size_t c = 0; c < e.size(); ++c) {
        cv::Mat ratio = (e[c] / cv::mean(e[c])[0]) / (t[c] / cv::mean(t[c])[0]) - 1;
        sum += cv::norm(ratio, cv::NORM_L2SQR) / double(ratio.total());
    }
    return std::sqrt(sum / double(e.size()));
}

class EstimateFlatField : public testing::TestWithParam<Case>
{
};

TEST_P(EstimateFlatField, FieldWithinItsBound)
{
    const Case& c = GetParam();
    const cv::Mat field = truthField(c.channels, c.shading);
    std::vector<double> brightness;
    const std::vector<cv::Mat> frames = stackOf(c, field, brightness);
    ASSERT_TRUE(kest::isEstimateStack(frames));
    kest::FlatFieldEstimateOptions options;
    options.estimateDark = c.offset > 0;
    const kest::FlatFieldEstimate e = kest::estimateFlatField(frames, options);
    ASSERT_EQ(e.flat.size(), field.size());
    ASSERT_EQ(e.flat.type(), CV_32FC(c.channels));
    ASSERT_EQ(e.dark.type(), CV_32FC(c.channels));
    for (int ch = 0; ch < c.channels; ++ch)
        EXPECT_NEAR(cv::mean(e.flat)[ch], 1.0, 1e-5);
    EXPECT_LE(rmsError(e.flat, field), c.fieldBound);
    const double unit = c.depth == CV_16U ? 256.0 : c.depth == CV_32F ? 1.0 / 255 : 1.0;
    for (int ch = 0; ch < c.channels; ++ch)
        EXPECT_NEAR(cv::mean(e.dark)[ch], c.offset * unit, 1.0 * unit) << "channel " << ch;
    ASSERT_EQ(e.brightness.size(), frames.size());
    EXPECT_GE(e.explained, 0.0);
    EXPECT_LE(e.explained, 1.0);
    EXPECT_GT(e.smoothness, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, EstimateFlatField,
    testing::Values(Case{"FlatScenes", Scene::Flat, 5, CV_8U, 1, 0, 0.01},
                    Case{"TexturedScenes", Scene::Textured, 20, CV_8U, 1, 0, 0.03},
                    Case{"MovingObject", Scene::MovingObject, 10, CV_8U, 1, 0, 0.02},
                    // An L1 fit leans towards the discs: 1.7 % off; the
                    // Cauchy rounds give up on them.
                    Case{"LargeObjects", Scene::LargeObjects, 20, CV_8U, 1, 0, 0.01},
                    Case{"DarkOffset", Scene::Textured, 20, CV_8U, 1, 10, 0.03},
                    Case{"SixteenBits", Scene::Textured, 20, CV_16U, 1, 0, 0.03},
                    Case{"SixteenBitsDarkOffset", Scene::Textured, 20, CV_16U, 1, 10, 0.03},
                    Case{"Float", Scene::Textured, 20, CV_32F, 1, 0, 0.03},
                    Case{"ColourFallOffs", Scene::Textured, 20, CV_8U, 3, 0, 0.03},
                    Case{"ColourMovingObject", Scene::MovingObject, 10, CV_8U, 3, 0, 0.02},
                    // Shadings the vignetting model cannot hold come
                    // through the cosines: no further off than the cosines'
                    // fit alone is (1.8, 1.6, 0.9 and 2.7 %).
                    Case{"Bump", Scene::Textured, 20, CV_8U, 1, 0, 0.018, Shading::Bump},
                    Case{"Ripple", Scene::Textured, 20, CV_8U, 1, 0, 0.0155, Shading::Ripple},
                    Case{"BumpMovingObject", Scene::MovingObject, 10, CV_8U, 1, 0, 0.0085, Shading::Bump},
                    Case{"RippleFewFrames", Scene::Textured, 5, CV_8U, 1, 0, 0.027, Shading::Ripple}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(EstimateFlatFieldBrightness, FollowsTheFramesLevelsAndStreamsAlike)
{
    const Case c{"", Scene::Flat, 6, CV_8U, 1, 0, 0};
    const cv::Mat field = truthField(1);
    std::vector<double> truth;
    const std::vector<cv::Mat> frames = stackOf(c, field, truth);
    const kest::FlatFieldEstimate e = kest::estimateFlatField(frames);
    double mean = 0;
    for (double b : truth)
        mean += b / double(truth.size());
    double fitted = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Flat scenes: the brightness is the frame's level (8-bit rounding aside).
        EXPECT_NEAR(e.brightness[i][0], truth[i] / mean, 0.01) << "frame " << i;
        fitted += e.brightness[i][0] / double(frames.size());
        // A frame seen again, as a batch streams over it, has the fit's brightness.
        EXPECT_NEAR(kest::frameBrightness(frames[i], e)[0], e.brightness[i][0], 1e-6);
    }
    EXPECT_NEAR(fitted, 1.0, 1e-9);
}

TEST(EstimateFlatFieldDark, GivenDarkFieldIsTakenOffAndReturned)
{
    const Case c{"", Scene::Textured, 20, CV_8U, 1, 0, 0};
    const cv::Mat field = truthField(1);
    std::vector<double> truth;
    std::vector<cv::Mat> frames = stackOf(c, field, truth);
    // A dark field with a gradient, added to the frames and given.
    cv::Mat dark(kSide, kSide, CV_32F);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            dark.at<float>(y, x) = float(5 + 10.0 * x / kSide);
    for (cv::Mat& f : frames) {
        cv::Mat g;
        f.convertTo(g, CV_32F);
        cv::Mat withDark = g + dark;
        withDark.convertTo(f, CV_8U);
    }
    kest::FlatFieldEstimateOptions options;
    options.dark = dark;
    const kest::FlatFieldEstimate e = kest::estimateFlatField(frames, options);
    EXPECT_LE(rmsError(e.flat, field), 0.03);
    EXPECT_EQ(cv::norm(e.dark, dark, cv::NORM_INF), 0.0);
}

TEST(EstimateFlatFieldColour, SharedShapeGivesTheChannelsOneField)
{
    const Case c{"", Scene::Textured, 10, CV_8U, 3, 0, 0};
    const cv::Mat field = truthField(3);
    std::vector<double> truth;
    const std::vector<cv::Mat> frames = stackOf(c, field, truth);
    kest::FlatFieldEstimateOptions options;
    options.sharedShape = true;
    const kest::FlatFieldEstimate e = kest::estimateFlatField(frames, options);
    std::vector<cv::Mat> planes;
    cv::split(e.flat, planes);
    EXPECT_EQ(cv::norm(planes[0], planes[2], cv::NORM_INF), 0.0);
    // The shared shape lies between the channels' own fall-offs: near green's.
    std::vector<cv::Mat> truthPlanes;
    cv::split(field, truthPlanes);
    EXPECT_LE(rmsError(planes[1], truthPlanes[1]), 0.05);
}

TEST(EstimateFlatFieldSmoothness, GivenSmoothnessIsUsedAndOneFrameIsNearlyFlat)
{
    const Case c{"", Scene::Textured, 1, CV_8U, 1, 0, 0};
    std::vector<double> truth;
    const std::vector<cv::Mat> frames = stackOf(c, truthField(1), truth);
    const kest::FlatFieldEstimate one = kest::estimateFlatField(frames);
    // One frame cannot tell light from scene: the field stays near flat
    // rather than taking the scene's shading.
    double low = 0, high = 0;
    cv::minMaxLoc(one.flat, &low, &high);
    EXPECT_GT(low, 0.9);
    EXPECT_LT(high, 1.1);
    kest::FlatFieldEstimateOptions options;
    options.smoothness = 1e-4;
    EXPECT_EQ(kest::estimateFlatField(frames, options).smoothness, 1e-4);
}

TEST(IsEstimateStack, RefusesMixedOrUnusableFrames)
{
    const cv::Mat grey(32, 32, CV_8U, cv::Scalar(9));
    EXPECT_TRUE(kest::isEstimateStack({grey}));
    EXPECT_FALSE(kest::isEstimateStack({}));
    EXPECT_FALSE(kest::isEstimateStack({grey, cv::Mat(32, 32, CV_16U)}));
    EXPECT_FALSE(kest::isEstimateStack({grey, cv::Mat(32, 31, CV_8U)}));
    EXPECT_FALSE(kest::isEstimateStack({cv::Mat(15, 32, CV_8U)}));
    EXPECT_FALSE(kest::isEstimateStack({cv::Mat(32, 32, CV_8UC4)}));
    EXPECT_FALSE(kest::isEstimateStack({cv::Mat(32, 32, CV_64F)}));
}

TEST(GainsOfFlat, IsTheReciprocal)
{
    const cv::Mat flat = (cv::Mat_<float>(1, 3) << 0.5f, 1.0f, 2.0f);
    const cv::Mat gains = kest::gainsOfFlat(flat);
    EXPECT_EQ(gains.at<float>(0, 0), 2.0f);
    EXPECT_EQ(gains.at<float>(0, 1), 1.0f);
    EXPECT_EQ(gains.at<float>(0, 2), 0.5f);
}

} // namespace
