// Flips of a camera frame beside OpenCV's cv::flip (out of place, as a user
// would call it).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "KestImage.h"

namespace {

// Times horizontal and vertical flips in the caller's buffer against cv::flip into a second Mat,
// on random frames of 1, 3 and 4 channels. The in-place runs flip the same frame again and again,
// so it alternates between two orientations, while the OpenCV runs read an unchanged input.
cv::Mat frame(int channels)
{
    cv::Mat image(1944, 2592, CV_8UC(channels));
    cv::randu(image, 0, 256);
    return image;
}

void BM_HorzFlip(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    cv::Mat image = frame(channels);
    CKestImage kest;
    for (auto _ : state) {
        // No stride is passed; this fits because a newly created Mat stores its rows without
        // padding.
        kest.HorzFlip(image.data, image.cols, image.rows, channels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total() * image.elemSize()));
}

void BM_HorzFlip_OpenCV(benchmark::State& state)
{
    const cv::Mat image = frame(static_cast<int>(state.range(0)));
    // Allocated by the first cv::flip and reused afterwards.
    cv::Mat out;
    for (auto _ : state) {
        // Flip code 1 reverses the columns: column 0 goes to column 2591.
        cv::flip(image, out, 1);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total() * image.elemSize()));
}

void BM_VertFlip(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    cv::Mat image = frame(channels);
    CKestImage kest;
    for (auto _ : state) {
        kest.VertFlip(image.data, image.cols, image.rows, channels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total() * image.elemSize()));
}

void BM_VertFlip_OpenCV(benchmark::State& state)
{
    const cv::Mat image = frame(static_cast<int>(state.range(0)));
    cv::Mat out;
    for (auto _ : state) {
        // Flip code 0 reverses the rows: row 0 goes to row 1943.
        cv::flip(image, out, 0);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total() * image.elemSize()));
}

// The arguments are channel counts, which the benchmarks read through state.range(0).
BENCHMARK(BM_HorzFlip)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HorzFlip_OpenCV)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VertFlip)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VertFlip_OpenCV)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

} // namespace
