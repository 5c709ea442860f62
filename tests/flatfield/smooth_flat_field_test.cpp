// The flat field's surface method: one gain map for the three channels that
// takes a smooth light out, and a warning where the scene's own shading is
// too strong for one frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "frame/operation.hpp"
#include "wavelet/smooth_background.hpp"

namespace {

kest::Report runFlatField(cv::Mat& image, cv::Mat& gain)
{
    const kest::Operation& operation = *kest::findOperation("flatfield");
    const kest::OptionValues values = kest::defaultOptions(operation);
    EXPECT_EQ(values.at("method"), kest::Value("surface"));
    kest::OperationFrame frame{image, {}, {}};
    kest::Report report = operation.run(frame, values, {});
    image = frame.image;
    gain = report.products["gain"];
    return report;
}

bool warnsOfTheScene(const kest::Report& report)
{
    for (const std::string& warning : report.warnings)
        if (warning.find("calibrate --estimate") != std::string::npos)
            return true;
    return false;
}

TEST(SmoothFlatField, OneMapForAllChannelsAndAWarningWhereTheSceneIsShaded)
{
    // A flat grey card with small dark marks under a tilted light: the map
    // is the same in the three channels, takes the tilt out, and there is
    // nothing to warn of.
    cv::Mat card(240, 320, CV_8UC3);
    for (int y = 0; y < card.rows; ++y)
        for (int x = 0; x < card.cols; ++x) {
            const bool mark = (x / 8) % 9 == 4 && (y / 8) % 7 == 3;
            card.at<cv::Vec3b>(y, x) =
                cv::Vec3b::all(cv::saturate_cast<uchar>((mark ? 50 : 180) * (1 - 0.4 * x / 319.0)));
        }
    cv::Mat before = card.clone(), gain;
    const kest::Report report = runFlatField(card, gain);
    ASSERT_TRUE(report.done) << report.reason;
    ASSERT_EQ(gain.type(), CV_32FC3);
    std::vector<cv::Mat> planes;
    cv::split(gain, planes);
    EXPECT_EQ(cv::countNonZero(planes[0] != planes[1]), 0);
    EXPECT_EQ(cv::countNonZero(planes[0] != planes[2]), 0);
    cv::Mat grey;
    cv::cvtColor(card, grey, cv::COLOR_BGR2GRAY);
    cv::Scalar mean, deviation;
    cv::meanStdDev(grey, mean, deviation, grey > 120);
    EXPECT_LT(deviation[0], 2.5);
    EXPECT_FALSE(warnsOfTheScene(report));

    // Half the frame dark, half bright (a scene, not a light): the map
    // cannot be trusted, and the record says so.
    cv::Mat scene(240, 320, CV_8UC3, cv::Scalar::all(200));
    scene(cv::Rect(0, 0, 160, 240)).setTo(cv::Scalar::all(40));
    for (int y = 0; y < scene.rows; y += 20)
        scene.row(y).setTo(cv::Scalar::all(120));
    EXPECT_TRUE(warnsOfTheScene(runFlatField(scene, gain)));
}

// A bright sky over dark ground, both textured, the edge between them
// sharp, under a light that is even or falls off radially.
cv::Mat skyOverGround(bool radial)
{
    cv::Mat scene(300, 400, CV_8UC3);
    cv::RNG random(7);
    for (int y = 0; y < scene.rows; ++y)
        for (int x = 0; x < scene.cols; ++x) {
            const double u = x / 399.0 - 0.5, v = y / 299.0 - 0.5;
            const double light = radial ? 1 - 0.45 * (u * u + v * v) / 0.5 : 1.0;
            const double texture = random.uniform(-1.0, 1.0);
            const double level = y < 120 ? 200 + 10 * texture : 60 + 25 * texture;
            scene.at<cv::Vec3b>(y, x) = cv::Vec3b::all(cv::saturate_cast<uchar>(level * light));
        }
    return scene;
}

// The sky's and the ground's spread (deviation over mean) of the grey.
std::pair<double, double> regionSpreads(const cv::Mat& image)
{
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(grey, grey, cv::Size(), 6);
    cv::Scalar mean, deviation;
    cv::meanStdDev(grey(cv::Rect(0, 10, 400, 100)), mean, deviation);
    const double sky = deviation[0] / mean[0];
    cv::meanStdDev(grey(cv::Rect(0, 140, 400, 150)), mean, deviation);
    return {sky, deviation[0] / mean[0]};
}

TEST(SmoothFlatField, ASceneOfBrightAndDarkRegionsIsNotTakenForLight)
{
    // Under an even light the map leaves the regions' levels alone (the
    // surface through the bright regions alone would lift the ground to the
    // sky); the record says the light came from the gradients.
    cv::Mat even = skyOverGround(false), gain;
    const kest::Report report = runFlatField(even, gain);
    ASSERT_TRUE(report.done) << report.reason;
    const auto light = std::find_if(report.fields.begin(), report.fields.end(),
                                    [](const auto& field) { return field.first == "light"; });
    ASSERT_NE(light, report.fields.end());
    EXPECT_EQ(light->second, kest::Value("gradients"));
    double low = 0, high = 0;
    cv::minMaxLoc(gain.reshape(1), &low, &high);
    EXPECT_GT(low, 0.85);
    EXPECT_LT(high / low, 1.25);

    // Under a radial fall-off the light is taken out of both regions.
    cv::Mat lit = skyOverGround(true);
    const auto [skyBefore, groundBefore] = regionSpreads(lit);
    ASSERT_TRUE(runFlatField(lit, gain).done);
    const auto [skyAfter, groundAfter] = regionSpreads(lit);
    EXPECT_LT(skyAfter, skyBefore / 2);
    EXPECT_LT(groundAfter, groundBefore / 2);
}

} // namespace
