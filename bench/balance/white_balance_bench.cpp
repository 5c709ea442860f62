// The white balance of a camera frame beside the plain OpenCV chain a user
// would write for the same 512 x 512 mask work.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "balance/balance.hpp"

namespace {

// A dark, finely structured ground with one warm bright card.
std::vector<unsigned char> cameraFrame(int width, int height)
{
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
    cv::Mat frame(height, width, CV_8UC3, pixels.data());
    cv::randu(frame, cv::Scalar(10, 15, 20), cv::Scalar(60, 65, 70));
    frame(cv::Rect(width / 4, height / 4, width / 2, height / 2)).setTo(cv::Scalar(180, 200, 220));
    return pixels;
}

void BM_WhiteBalace(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    std::vector<unsigned char> pixels = cameraFrame(width, height);
    CKestImage object;
    unsigned char red, green, blue;
    for (auto _ : state) {
        benchmark::DoNotOptimize(object.WhiteBalace(&red, &green, &blue, pixels.data(), width, height));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
}

// The window sizes that the run measures give for this frame, so that the
// peer erodes with the same windows.
std::pair<int, int> measuredWindows(const cv::Mat& image)
{
    cv::Mat colour, grey, mask;
    cv::resize(image, colour, {512, 512}, 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    kest::OtsuStats stats{};
    cv::threshold(grey, grey, kest::otsuThreshold(grey, 2, stats), 255, cv::THRESH_TOZERO);
    kest::erodeRect(grey, mask, 1, 1);
    const int across = kest::longestLight(mask, true);
    kest::erodeRect(mask, grey, across, 0);
    return {2 * across + 1, 2 * kest::longestLight(grey, false) + 1};
}

// The peer: scaling, grey, OpenCV's Otsu threshold to zero, its erosions with
// the same windows, and the masked mean.
void BM_OpenCvMaskedMean(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    std::vector<unsigned char> pixels = cameraFrame(width, height);
    const cv::Mat image(height, width, CV_8UC3, pixels.data());
    const auto [across, down] = measuredWindows(image);
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
    const cv::Mat row = cv::getStructuringElement(cv::MORPH_RECT, {across, 1});
    const cv::Mat column = cv::getStructuringElement(cv::MORPH_RECT, {1, down});
    for (auto _ : state) {
        cv::Mat colour, grey, mask;
        cv::resize(image, colour, {512, 512}, 0, 0, cv::INTER_LINEAR);
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        cv::threshold(grey, grey, 0, 255, cv::THRESH_TOZERO | cv::THRESH_OTSU);
        cv::erode(grey, mask, square);
        cv::erode(mask, grey, row);
        cv::erode(grey, mask, column);
        benchmark::DoNotOptimize(cv::mean(colour, mask));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
}

// The mask work alone, once the image is at the working size.
void BM_BrightRegionMask(benchmark::State& state)
{
    std::vector<unsigned char> pixels = cameraFrame(512, 512);
    const cv::Mat colour(512, 512, CV_8UC3, pixels.data());
    kest::OtsuStats stats{};
    for (auto _ : state)
        benchmark::DoNotOptimize(kest::brightRegionMask(colour, stats));
}

void BM_OpenCvResize(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    std::vector<unsigned char> pixels = cameraFrame(width, height);
    const cv::Mat image(height, width, CV_8UC3, pixels.data());
    cv::Mat colour;
    for (auto _ : state)
        cv::resize(image, colour, {512, 512}, 0, 0, cv::INTER_LINEAR);
}

} // namespace

BENCHMARK(BM_WhiteBalace)->Args({2592, 1944})->Args({512, 512})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvMaskedMean)->Args({2592, 1944})->Args({512, 512})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvResize)->Args({2592, 1944})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrightRegionMask)->Unit(benchmark::kMicrosecond);
