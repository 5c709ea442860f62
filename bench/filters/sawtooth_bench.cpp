// Sawtooth removal of a camera frame, in place through the caller's buffer,
// beside OpenCV's 3 x 3 Gaussian out of place.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "KestImage.h"

namespace {

// Times in-place sawtooth removal against a Gaussian blur into a second Mat, on random frames of
// 1, 3 and 4 channels. The frame is made once before timing, so the in-place run continues on its
// own output while the OpenCV run rereads one input.
cv::Mat frame(int channels)
{
    cv::Mat image(1944, 2592, CV_8UC(channels));
    cv::randu(image, 0, 256);
    return image;
}

void BM_DispelSawtooth(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    cv::Mat image = frame(channels);
    CKestImage kest;
    for (auto _ : state) {
        // A newly created Mat has no row padding, so pointer, width, height and channels describe
        // it fully.
        kest.DispelSawtooth(image.data, image.cols, image.rows, channels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total() * image.elemSize()));
}

void BM_DispelSawtooth_OpenCV(benchmark::State& state)
{
    const cv::Mat image = frame(static_cast<int>(state.range(0)));
    cv::Mat out;
    for (auto _ : state) {
        // Sigma 0 lets OpenCV derive it from the kernel size.
        cv::GaussianBlur(image, out, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total() * image.elemSize()));
}

BENCHMARK(BM_DispelSawtooth)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispelSawtooth_OpenCV)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

} // namespace
