// The wavelet transform on a 2048 x 1536 float image beside OpenCV's
// transforms of the same image (a forward and inverse DFT, a Gaussian pyramid
// down and up), one level beside a column-at-a-time pass, and the whole
// background correction of a 1280 x 960 frame beside the large-Gaussian
// background flattening a user would otherwise write, and of a 2560 x 1920
// frame beside the colour-space steps around it (to HSV and back, a 3 x 3
// blur of the value plane).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "wavelet/wavelet.hpp"

namespace {

cv::Mat floatFrame()
{
    cv::Mat image(1536, 2048, CV_32FC1);
    cv::randu(image, -128.0f, 128.0f);
    return image;
}

void setPixels(benchmark::State& state, const cv::Mat& image)
{
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image.total()));
}

void BM_DWT_IDWT(benchmark::State& state)
{
    const int levels = static_cast<int>(state.range(0));
    cv::Mat image = floatFrame();
    for (auto _ : state) {
        kest::forwardTransform(image, levels);
        kest::inverseTransform(image, levels);
        benchmark::ClobberMemory();
    }
    setPixels(state, image);
}

void BM_DFT_IDFT_OpenCV(benchmark::State& state)
{
    const cv::Mat image = floatFrame();
    cv::Mat spectrum, back;
    for (auto _ : state) {
        cv::dft(image, spectrum, cv::DFT_COMPLEX_OUTPUT);
        cv::idft(spectrum, back, cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);
        benchmark::ClobberMemory();
    }
    setPixels(state, image);
}

void BM_PyrDown_PyrUp_OpenCV(benchmark::State& state)
{
    const int levels = static_cast<int>(state.range(0));
    const cv::Mat image = floatFrame();
    std::vector<cv::Mat> pyramid(levels + 1);
    for (auto _ : state) {
        pyramid[0] = image;
        for (int l = 0; l < levels; ++l)
            cv::pyrDown(pyramid[l], pyramid[l + 1]);
        cv::Mat up = pyramid[levels];
        for (int l = levels; l > 0; --l) {
            cv::Mat next;
            cv::pyrUp(up, next, pyramid[l - 1].size());
            up = next;
        }
        benchmark::DoNotOptimize(up.data);
        benchmark::ClobberMemory();
    }
    setPixels(state, image);
}

void BM_ForwardOneLevel(benchmark::State& state)
{
    const cv::Mat frame = floatFrame();
    cv::Mat image = frame.clone();
    for (auto _ : state) {
        state.PauseTiming();
        frame.copyTo(image);
        state.ResumeTiming();
        kest::forwardTransform(image, 1);
        benchmark::ClobberMemory();
    }
    setPixels(state, image);
}

// The same level with the column pass one column at a time through a column
// buffer: the same coefficients, a cache line fetched for every sample.
void BM_ForwardOneLevel_ColumnAtATime(benchmark::State& state)
{
    const cv::Mat frame = floatFrame();
    cv::Mat image = frame.clone();
    std::vector<float> in(std::max(image.rows, image.cols)), out(in.size());
    for (auto _ : state) {
        state.PauseTiming();
        frame.copyTo(image);
        state.ResumeTiming();
        for (int r = 0; r < image.rows; ++r) {
            float* row = image.ptr<float>(r);
            std::copy(row, row + image.cols, in.begin());
            kest::forwardStep(in.data(), row, image.cols);
        }
        for (int c = 0; c < image.cols; ++c) {
            for (int r = 0; r < image.rows; ++r)
                in[r] = image.at<float>(r, c);
            kest::forwardStep(in.data(), out.data(), image.rows);
            for (int r = 0; r < image.rows; ++r)
                image.at<float>(r, c) = out[r];
        }
        benchmark::ClobberMemory();
    }
    setPixels(state, image);
}

// A colour frame lit unevenly, with a neutral bright region for the white
// balance.
cv::Mat colourFrame(int width = 1280, int height = 960)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(3);
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c) {
            const double light = 0.5 + 0.5 * c / image.cols;
            const int grain = rng.uniform(-10, 10);
            image.at<cv::Vec3b>(r, c) = {cv::saturate_cast<uchar>(light * 80 + grain),
                                         cv::saturate_cast<uchar>(light * 120 + grain),
                                         cv::saturate_cast<uchar>(light * 110 + grain)};
        }
    image(cv::Rect(width * 5 / 16, height * 5 / 16, width * 5 / 16, height * 5 / 16))
        .setTo(cv::Scalar(180, 200, 210));
    return image;
}

void BM_DWTBkgndCorrect(benchmark::State& state)
{
    const cv::Mat frame = colourFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    cv::Mat image = frame.clone();
    CKestImage kest;
    for (auto _ : state) {
        state.PauseTiming();
        frame.copyTo(image);
        state.ResumeTiming();
        if (!kest.DWTBkgndCorrect(image.data, image.cols, image.rows, 3))
            state.SkipWithError("the correction refused the frame");
        benchmark::ClobberMemory();
    }
    setPixels(state, image);
}

// Background flattening the common way: the value plane less a wide Gaussian
// of itself, plus its mean.
void BM_GaussianBackground_OpenCV(benchmark::State& state)
{
    const cv::Mat frame = colourFrame();
    cv::Mat image = frame.clone();
    cv::Mat hsv, background, planes[3];
    for (auto _ : state) {
        state.PauseTiming();
        frame.copyTo(image);
        state.ResumeTiming();
        cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
        cv::split(hsv, planes);
        cv::GaussianBlur(planes[2], background, {0, 0}, 16.0, 16.0, cv::BORDER_REPLICATE);
        cv::addWeighted(planes[2], 1.0, background, -1.0, cv::mean(planes[2])[0], planes[2]);
        cv::merge(planes, 3, hsv);
        cv::cvtColor(hsv, image, cv::COLOR_HSV2BGR);
        benchmark::ClobberMemory();
    }
    setPixels(state, image);
}

// The steps of the correction that are OpenCV's alone: to HSV, split, the
// 3 x 3 blur of the value plane, merge, back to BGR.
void BM_HsvBlur_OpenCV(benchmark::State& state)
{
    const cv::Mat frame = colourFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    cv::Mat image = frame.clone();
    cv::Mat hsv, planes[3];
    for (auto _ : state) {
        state.PauseTiming();
        frame.copyTo(image);
        state.ResumeTiming();
        cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
        cv::split(hsv, planes);
        cv::GaussianBlur(planes[2], planes[2], {3, 3}, 0, 0, cv::BORDER_REPLICATE);
        cv::merge(planes, 3, hsv);
        cv::cvtColor(hsv, image, cv::COLOR_HSV2BGR);
        benchmark::ClobberMemory();
    }
    setPixels(state, image);
}

BENCHMARK(BM_DWT_IDWT)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DFT_IDFT_OpenCV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PyrDown_PyrUp_OpenCV)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardOneLevel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardOneLevel_ColumnAtATime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DWTBkgndCorrect)->Args({1280, 960})->Args({2560, 1920})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HsvBlur_OpenCV)->Args({2560, 1920})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GaussianBackground_OpenCV)->Unit(benchmark::kMillisecond);

} // namespace
