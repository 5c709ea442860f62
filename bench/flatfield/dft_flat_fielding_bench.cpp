// The frequency-domain flat fielding of a camera frame beside the naive
// flat field a user would write with OpenCV: scale down, blur with a large
// Gaussian (the spatial width of the radius-8 low-pass), scale back, divide;
// beside the nine 512 x 512 transforms at its heart; and at a small and a
// large frame size, whose ratio is the cost of the size-dependent steps.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "KestImage.h"

namespace {

// A vignetted field with a few objects, so that the white balance succeeds
// and the colour case runs.
cv::Mat frame(int width = 2592, int height = 1944)
{
    cv::Mat image(height, width, CV_8UC3);
    const double corner = std::hypot(width / 2.0, height / 2.0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double r = std::hypot(x - width / 2.0, y - height / 2.0) / corner;
            const double falloff = 1.0 - 0.45 * r * r;
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<unsigned char>(170 * falloff),
                                                  cv::saturate_cast<unsigned char>(185 * falloff),
                                                  cv::saturate_cast<unsigned char>(200 * falloff));
        }
    }
    // Placed and sized in proportion to a 2592 x 1944 frame.
    const auto scaled = [&](int length) { return length * width / 2592; };
    cv::circle(image, {scaled(800), scaled(600)}, scaled(120), cv::Scalar(40, 40, 200), cv::FILLED);
    cv::circle(image, {scaled(1800), scaled(1200)}, scaled(100), cv::Scalar(30, 160, 40), cv::FILLED);
    cv::rectangle(image, cv::Rect(scaled(1200), scaled(300), scaled(160), scaled(160)),
                  cv::Scalar(180, 60, 60), cv::FILLED);
    return image;
}

void BM_DFTFlatFielding(benchmark::State& state)
{
    const cv::Mat image = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<float> gains(image.total() * 3);
    CKestImage kest;
    for (auto _ : state) {
        if (kest.DFTFlatFielding(image.data, gains.data(), image.cols, image.rows, 3) != 1)
            state.SkipWithError("refused");
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image.total()));
}

void BM_DFTFlatFielding_OpenCV(benchmark::State& state)
{
    const cv::Mat image = frame();
    cv::Mat small, smooth, illumination, gains;
    for (auto _ : state) {
        cv::resize(image, small, {512, 512}, 0, 0, cv::INTER_CUBIC);
        cv::GaussianBlur(small, smooth, {0, 0}, 10.0, 10.0, cv::BORDER_REPLICATE);
        cv::resize(smooth, illumination, image.size(), 0, 0, cv::INTER_CUBIC);
        illumination.convertTo(illumination, CV_32F);
        cv::divide(cv::mean(image), illumination, gains);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image.total()));
}

// The transforms of the estimate alone: one forward and two inverse for each
// of three planes, one after another.
void BM_NineDFTs_OpenCV(benchmark::State& state)
{
    cv::Mat input(512, 512, CV_64FC2);
    cv::randu(input, -1.0, 1.0);
    cv::Mat output;
    for (auto _ : state) {
        for (int k = 0; k < 9; ++k)
            cv::dft(input, output, k % 3 == 0 ? 0 : cv::DFT_INVERSE | cv::DFT_SCALE);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_DFTFlatFielding)->Args({640, 480})->Args({2592, 1944})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NineDFTs_OpenCV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DFTFlatFielding_OpenCV)->Unit(benchmark::kMillisecond);

} // namespace
