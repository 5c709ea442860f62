// The smooth-surface background correction of a 2592 x 1944 frame (8-bit
// colour, and 16-bit), the estimate alone and the whole correction, beside
// the two OpenCV steps any correction of the frame by a light takes at least
// (one float division per pixel and the conversion back to the depth).
#include <benchmark/benchmark.h>

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "wavelet/smooth_background.hpp"

namespace {

// A slide under an off-centre lamp: a light background with darker round
// cells, some noise, the light falling to about half in the far corner.
cv::Mat litSlide(int depth)
{
    cv::Mat clean(1944, 2592, CV_32FC3, cv::Scalar::all(200));
    for (int i = 0; i < 400; ++i) {
        const cv::Point centre((379 * i) % clean.cols, (533 * i + 11) % clean.rows);
        cv::circle(clean, centre, 20 + i % 30, i % 4 == 0 ? cv::Scalar(40, 40, 150) : cv::Scalar::all(60),
                   cv::FILLED);
    }
    cv::Mat noise(clean.size(), CV_32FC3);
    cv::randn(noise, 0, 4);
    clean += noise;
    for (int y = 0; y < clean.rows; ++y) {
        const double v = (y + 0.5) / clean.rows - 0.5;
        auto* row = clean.ptr<cv::Vec3f>(y);
        for (int x = 0; x < clean.cols; ++x) {
            const double u = (x + 0.5) / clean.cols - 0.5;
            row[x] *= float(std::exp(-((u - 0.2) * (u - 0.2) + (v + 0.15) * (v + 0.15)) / 1.0));
        }
    }
    cv::Mat out;
    clean.convertTo(out, CV_MAKETYPE(depth, 3), depth == CV_16U ? 257.0 : 1.0);
    return out;
}

void setPixels(benchmark::State& state, const cv::Mat& image)
{
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image.total()));
}

void BM_SmoothBackgroundEstimate(benchmark::State& state)
{
    const cv::Mat image = litSlide(int(state.range(0)));
    for (auto _ : state) {
        const kest::SmoothBackground found = kest::estimateSmoothBackground(image);
        benchmark::DoNotOptimize(found.light.data);
    }
    setPixels(state, image);
}

// The correction as the hosts make it: the light a row at a time, never a
// frame of it.
void BM_SmoothBackgroundCorrect(benchmark::State& state)
{
    const cv::Mat image = litSlide(int(state.range(0)));
    kest::SmoothBackgroundOptions options;
    options.keepLight = false;
    cv::Mat work;
    for (auto _ : state) {
        state.PauseTiming();
        image.copyTo(work);
        state.ResumeTiming();
        kest::correctSmoothBackground(work, options);
        benchmark::ClobberMemory();
    }
    setPixels(state, image);
}

// What dividing the frame by a known light costs with OpenCV's calls.
void BM_DivideByLight_OpenCV(benchmark::State& state)
{
    const cv::Mat image = litSlide(int(state.range(0)));
    cv::Mat light(image.size(), CV_32F, cv::Scalar(0.7)), gain, gains, samples, out;
    for (auto _ : state) {
        cv::divide(200.0, light, gain);
        cv::cvtColor(gain, gains, cv::COLOR_GRAY2BGR);
        image.convertTo(samples, CV_32FC3);
        cv::multiply(samples, gains, samples);
        samples.convertTo(out, image.type());
        benchmark::ClobberMemory();
    }
    setPixels(state, image);
}

BENCHMARK(BM_SmoothBackgroundEstimate)->Arg(CV_8U)->Arg(CV_16U)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmoothBackgroundCorrect)->Arg(CV_8U)->Arg(CV_16U)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DivideByLight_OpenCV)->Arg(CV_8U)->Unit(benchmark::kMillisecond);

} // namespace
