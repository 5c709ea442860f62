// The flat field's surface method: one gain map for the three channels that
// takes a smooth light out, and a warning where the scene's own shading is
// too strong for one frame.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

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

} // namespace
