// Wellner's threshold beside OpenCV's adaptive mean threshold with the same
// window (2 s + 1 pixels, s = width / 16) and the same 15 % margin.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"

namespace {

cv::Mat scene(int width, int height)
{
    cv::Mat image(height, width, CV_8UC1);
    cv::randu(image, 120, 220);
    cv::RNG rng(3);
    // One draw per statement: C++ leaves the order of a call's arguments to
    // the compiler (g++ and clang++ differ).
    for (int i = 0; i < 60; ++i) {
        const int level = rng.uniform(0, 100);
        const int radius = rng.uniform(4, width / 20);
        const int x = rng.uniform(0, width), y = rng.uniform(0, height);
        cv::circle(image, {x, y}, radius, cv::Scalar(level), cv::FILLED);
    }
    return image;
}

void BM_Wellner(benchmark::State& state)
{
    const cv::Mat image = scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    cv::Mat work;
    for (auto _ : state) {
        image.copyTo(work);
        kest::wellnerThreshold(work);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image.total()));
}

void BM_Wellner_OpenCV(benchmark::State& state)
{
    const cv::Mat image = scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int window = 2 * (image.cols / 16) + 1;
    cv::Mat out;
    for (auto _ : state) {
        // The margin of mean-C is absolute; 15 % of a mid-grey mean is about 25.
        cv::adaptiveThreshold(image, out, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, window, 25);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image.total()));
}

BENCHMARK(BM_Wellner)->Args({512, 512})->Args({2592, 1944})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wellner_OpenCV)->Args({512, 512})->Args({2592, 1944})->Unit(benchmark::kMillisecond);

} // namespace
