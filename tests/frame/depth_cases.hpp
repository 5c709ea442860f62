// The frames and the table of corrections that the depth tests run: each
// correction with its options, at every channel count it takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "frame/operation.hpp"

namespace kest::testing {

// A 512 x 512 scene of 8-bit levels (the white balance's working size, so
// that its scaling is the frame itself at every depth): a ground of slow
// gradients in each channel, with a cast, and a large bright region lit by
// a bluish light, which the white balance measures.
inline cv::Mat depthScene(int channels)
{
    cv::Mat scene(512, 512, CV_8UC3);
    for (int y = 0; y < scene.rows; ++y)
        for (int x = 0; x < scene.cols; ++x)
            scene.at<cv::Vec3b>(y, x) = {static_cast<unsigned char>(40 + x * 100 / 511),
                                         static_cast<unsigned char>(30 + y * 90 / 511),
                                         static_cast<unsigned char>(20 + (x + y) * 80 / 1022)};
    for (int y = 140; y < 380; ++y)
        for (int x = 120; x < 420; ++x)
            scene.at<cv::Vec3b>(y, x) = {static_cast<unsigned char>(228 + (x % 7)),
                                         static_cast<unsigned char>(205 + (y % 5)),
                                         static_cast<unsigned char>(180 + (x + y) % 9)};
    if (channels == 3)
        return scene;
    cv::Mat out;
    if (channels == 1) {
        cv::extractChannel(scene, out, 1);
        return out;
    }
    std::vector<cv::Mat> planes;
    cv::split(scene, planes);
    planes.push_back(cv::Mat(scene.size(), CV_8UC1, cv::Scalar(200)));
    cv::merge(planes, out);
    return out;
}

// A gain map for the scene: gains from 0.8 to 1.6 across it.
inline cv::Mat depthGainMap(int channels)
{
    cv::Mat gain(512, 512, CV_32FC(channels == 4 ? 3 : channels));
    for (int y = 0; y < gain.rows; ++y) {
        float* row = gain.ptr<float>(y);
        for (int i = 0; i < gain.cols * gain.channels(); ++i)
            row[i] = 0.8f + 0.8f * static_cast<float>(i % 512 + y) / 1022.0f;
    }
    return gain;
}

struct DepthCase {
    std::string name;
    std::string operation;
    OptionValues options;      // beside the hosts' defaults
    std::vector<int> channels; // the channel counts run takes
    bool keepsLevels = true;   // whether a faint ramp keeps its distinct levels
    // How far, in 8-bit levels, a deeper result may lie from the 8-bit one:
    // one level, or what the 8-bit steps' roundings add up to through the
    // curves that follow them.
    double tolerance = 1;
};

inline std::vector<DepthCase> depthCases()
{
    const std::vector<Value> gains = {Value(1.3), Value(1.0), Value(0.75)};
    return {
        {"balance", "balance", {}, {3}},
        {"balance bright regions", "balance", {{"estimate", "bright-regions"}}, {3}},
        {"balance shades of grey", "balance", {{"estimate", "shades-of-grey"}}, {3}},
        {"balance grey world",
         "balance",
         {{"estimate", "bright-regions"}, {"floor", 255}, {"fallback", "grey-world"}},
         {3}},
        {"balance white patch",
         "balance",
         {{"estimate", "bright-regions"}, {"floor", 255}, {"fallback", "white-patch"}},
         {3}},
        {"tone gains", "tone", {{"gains", Value(gains)}}, {3}},
        {"tone gamma", "tone", {{"gamma", 0.7}}, {3}},
        {"tone bright gamma", "tone", {{"gamma", 1.4}}, {3}},
        {"tone contrast", "tone", {{"contrast", 1.5}}, {3}},
        {"tone flat contrast", "tone", {{"contrast", 0.6}}, {3}},
        // Steep about mid-grey: a faint frame is below its knee, all black.
        {"tone contrast table", "tone", {{"contrast_table", 54}}, {3}, false},
        {"tone saturation", "tone", {{"saturation", 1.5}}, {3}},
        {"tone all",
         "tone",
         {{"gains", Value(gains)}, {"gamma", 1.2}, {"contrast", 1.3}, {"saturation", 0.8}},
         {3},
         true,
         4},
        {"flip", "flip", {{"direction", "horizontal"}}, {1, 3, 4}},
        {"apply gain", "apply_gain", {}, {1, 3, 4}},
    };
}

// The operation's run on a copy of the frame, with the hosts' defaults and
// the case's options; the result is the frame as corrected.
inline Report runCase(const DepthCase& c, const cv::Mat& input, cv::Mat& result)
{
    const Operation& operation = *findOperation(c.operation);
    OptionValues values = defaultOptions(operation);
    for (const auto& [key, value] : c.options)
        values[key] = value;
    Resources resources;
    if (c.operation == "apply_gain")
        resources["gain"] = depthGainMap(input.channels());
    OperationFrame frame{input.clone(), input, {}};
    Report report = operation.run(frame, values, resources);
    result = frame.fileResult.empty() ? frame.image : frame.fileResult;
    return report;
}

// FNV-1a of the result's samples and of the report's summary: what pins the
// 8-bit results.
inline std::uint64_t digest(const cv::Mat& image, const std::string& summary)
{
    std::uint64_t hash = 1469598103934665603ull;
    const auto add = [&hash](const unsigned char* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i)
            hash = (hash ^ bytes[i]) * 1099511628211ull;
    };
    for (int y = 0; y < image.rows; ++y)
        add(image.ptr(y), image.cols * image.elemSize());
    add(reinterpret_cast<const unsigned char*>(summary.data()), summary.size());
    return hash;
}

} // namespace kest::testing
