// Frames for the depth tests: a small photograph-like colour frame in its
// grey, colour and alpha forms, the same frames at 16 bits (v x 257) and in
// float (v / 255), and a checksum of a result's samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kest::testing {

// 320 x 240, blue-green-red: light falling off from the centre under a bluish
// tint, a few coloured discs, a little noise and some salt and pepper; large
// enough for the background correction, which needs a side above 256.
inline cv::Mat photograph()
{
    cv::RNG rng(1207);
    const cv::Size size(320, 240);
    cv::Mat light(size, CV_32FC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const float dx = (x - 160.0f) / 160.0f;
            const float dy = (y - 120.0f) / 120.0f;
            const float fall = 1.0f - 0.35f * (dx * dx + dy * dy);
            light.at<cv::Vec3f>(y, x) = cv::Vec3f(215.0f, 190.0f, 175.0f) * fall;
        }
    const cv::Scalar colours[] = {{40, 60, 170}, {150, 70, 40}, {60, 140, 60}, {30, 30, 30}, {120, 200, 230}};
    for (int k = 0; k < 12; ++k) {
        // One draw after the other, named: the order in which a call's
        // arguments are evaluated is the compiler's choice.
        const int radius = rng.uniform(6, 24);
        const int x = rng.uniform(20, 300);
        const int y = rng.uniform(20, 220);
        cv::circle(light, {x, y}, radius, colours[k % 5], cv::FILLED, cv::LINE_AA);
    }
    cv::Mat noise(size, CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 3);
    cv::Mat frame;
    cv::Mat(light + noise).convertTo(frame, CV_8U);
    for (int k = 0; k < 600; ++k) {
        const int x = rng.uniform(0, size.width);
        const int y = rng.uniform(0, size.height);
        const int channel = rng.uniform(0, 3);
        frame.at<cv::Vec3b>(y, x)[channel] = k % 2 ? 255 : 0;
    }
    return frame;
}

// The photograph with 1, 3 or 4 channels (grey by OpenCV's conversion, alpha
// a ramp along the rows).
inline cv::Mat photograph(int channels)
{
    const cv::Mat colour = photograph();
    cv::Mat frame;
    if (channels == 1) {
        cv::cvtColor(colour, frame, cv::COLOR_BGR2GRAY);
    } else if (channels == 4) {
        cv::Mat alpha(colour.size(), CV_8UC1);
        for (int x = 0; x < alpha.cols; ++x)
            alpha.col(x).setTo(x * 255 / (alpha.cols - 1));
        cv::merge(std::vector<cv::Mat>{colour, alpha}, frame);
    } else {
        frame = colour;
    }
    return frame;
}

// An 8-bit frame at another depth with its 256 levels: v x 257 at 16 bits,
// v / 255 in float, each exactly the 8-bit level's place on the depth's scale.
inline cv::Mat atDepth(const cv::Mat& eight, int depth)
{
    cv::Mat deep;
    eight.convertTo(deep, depth, depth == CV_16U ? 257.0 : depth == CV_32F ? 1.0 / 255.0 : 1.0);
    return deep;
}

// FNV-1a over the samples of every row, as hexadecimal.
inline std::string checksum(const cv::Mat& image)
{
    uint64_t hash = 14695981039346656037ULL;
    for (int y = 0; y < image.rows; ++y) {
        const unsigned char* bytes = image.ptr(y);
        for (size_t i = 0; i < image.cols * image.elemSize(); ++i)
            hash = (hash ^ bytes[i]) * 1099511628211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

} // namespace kest::testing
