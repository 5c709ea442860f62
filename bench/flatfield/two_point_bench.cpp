// Two-point flat fielding of a camera frame beside the same gain map written
// with OpenCV's mean and per-element division.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>

#include "KestImage.h"

namespace {

// Times the two-point gain map against the same map built from OpenCV's mean, max and divide, on a
// random colour frame. Both write one float per sample into a buffer allocated before timing.
cv::Mat frame()
{
    cv::Mat image(1944, 2592, CV_8UC3);
    cv::randu(image, 0, 256);
    return image;
}

void BM_Pt2FlatFielding(benchmark::State& state)
{
    cv::Mat image = frame();
    std::vector<float> gains(image.total() * 3);
    CKestImage kest;
    for (auto _ : state) {
        kest.Pt2FlatFielding(image.data, gains.data(), image.cols, image.rows, 3);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total() * image.elemSize()));
}

void BM_Pt2FlatFielding_OpenCV(benchmark::State& state)
{
    const cv::Mat image = frame();
    std::vector<float> buffer(image.total() * 3);
    // Wraps the vector without copying; its size and type match the division's result, so
    // cv::divide writes straight into the buffer.
    cv::Mat gains(image.size(), CV_32FC3, buffer.data());
    cv::Mat samples;
    for (auto _ : state) {
        const cv::Scalar means = cv::mean(image);
        // Zeros are raised to 1 to keep the divisor valid.
        cv::max(image, cv::Scalar::all(1), samples);
        // Works per channel: a mean of 127.5 over a sample of 51 gives a gain of 2.5.
        cv::divide(means, samples, gains, 1, CV_32F);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total() * image.elemSize()));
}

BENCHMARK(BM_Pt2FlatFielding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pt2FlatFielding_OpenCV)->Unit(benchmark::kMillisecond);

} // namespace
