// The rectangular erosion and the Otsu threshold of a 512 x 512 mask beside
// OpenCV's erosion with a rectangular kernel and its Otsu threshold.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "balance/balance.hpp"

namespace {

// Bright blobs on a dark ground, as the white balance sees them.
cv::Mat blobs()
{
    cv::Mat mask(512, 512, CV_8UC1, cv::Scalar(0));
    cv::RNG rng(5);
    // One draw per statement: C++ leaves the order of a call's arguments to
    // the compiler (g++ and clang++ differ).
    for (int i = 0; i < 40; ++i) {
        const int radius = rng.uniform(5, 80);
        const int x = rng.uniform(0, 512), y = rng.uniform(0, 512);
        cv::circle(mask, {x, y}, radius, cv::Scalar(200), cv::FILLED);
    }
    return mask;
}

void BM_ErodeRect(benchmark::State& state)
{
    const cv::Mat mask = blobs();
    const int halfWidth = static_cast<int>(state.range(0)), halfHeight = static_cast<int>(state.range(1));
    cv::Mat dst;
    for (auto _ : state)
        kest::erodeRect(mask, dst, halfWidth, halfHeight);
}

void BM_OpenCvErode(benchmark::State& state)
{
    const cv::Mat mask = blobs();
    const cv::Mat kernel = cv::getStructuringElement(
        cv::MORPH_RECT, {2 * static_cast<int>(state.range(0)) + 1, 2 * static_cast<int>(state.range(1)) + 1});
    cv::Mat dst;
    for (auto _ : state)
        cv::erode(mask, dst, kernel);
}

void BM_OtsuThreshold(benchmark::State& state)
{
    cv::Mat grey(512, 512, CV_8UC1);
    cv::randu(grey, 0, 256);
    kest::OtsuStats stats{};
    for (auto _ : state)
        benchmark::DoNotOptimize(kest::otsuThreshold(grey, 2, stats));
}

void BM_OpenCvOtsu(benchmark::State& state)
{
    cv::Mat grey(512, 512, CV_8UC1);
    cv::randu(grey, 0, 256);
    cv::Mat dst;
    for (auto _ : state)
        benchmark::DoNotOptimize(cv::threshold(grey, dst, 0, 255, cv::THRESH_TOZERO | cv::THRESH_OTSU));
}

void BM_LongestLight(benchmark::State& state)
{
    const cv::Mat mask = blobs();
    const bool horizontal = state.range(0) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(kest::longestLight(mask, horizontal));
}

} // namespace

BENCHMARK(BM_ErodeRect)->Args({1, 1})->Args({127, 0})->Args({0, 127})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvErode)->Args({1, 1})->Args({127, 0})->Args({0, 127})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OtsuThreshold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvOtsu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LongestLight)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
