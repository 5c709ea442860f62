// The switching median filter beside OpenCV's 3 x 3 median (out of place, as
// a user would call it) and beside the plain version that sorts every window,
// on noise, a flat frame (every pixel an extreme of all four windows) and
// salt-and-pepper noise.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "../../tests/filters/median_reference.hpp"
#include "filters/filters.hpp"

namespace {

// Times the switching median filter at 8 and 16 bits against OpenCV's median, and at 8 bits also
// against a sorting version. The enum values double as benchmark arguments: scene() turns one into
// an image and setLabel() into a name, so the enum order, the switch and the label table must
// change together. Each timed pass first restores the image from an untouched original, because
// the filter works in place and would otherwise be fed its own output. The OpenCV runs make the
// same copy, so its cost falls on both sides.
enum Scene { kNoise, kFlat, kSaltAndPepper };

cv::Mat scene(int kind)
{
    cv::Mat image(512, 512, CV_8UC1);
    // The fixed seed gives the compared filters the same noise.
    cv::RNG rng(1);
    switch (kind) {
    case kNoise: rng.fill(image, cv::RNG::UNIFORM, 0, 256); break;
    case kFlat: image.setTo(128); break;
    default:
        for (int y = 0; y < image.rows; ++y)
            for (int x = 0; x < image.cols; ++x) {
                // Rolls 0 to 4 give black, 5 to 9 white, and the other 90 % a diagonal ramp from
                // 60 to 179. At x = 100, y = 50 the ramp gives 60 + 150 % 120 = 90.
                const int roll = rng.uniform(0, 100);
                image.at<unsigned char>(y, x) = static_cast<unsigned char>(roll < 5    ? 0
                                                                           : roll < 10 ? 255
                                                                                       : 60 + (x + y) % 120);
            }
    }
    return image;
}

void setLabel(benchmark::State& state)
{
    // Indexed by the Scene value, so the order must match the enum.
    static const char* const names[] = {"noise", "flat", "salt and pepper"};
    state.SetLabel(names[state.range(0)]);
}

void BM_MidValueFilter(benchmark::State& state)
{
    const cv::Mat original = scene(static_cast<int>(state.range(0)));
    cv::Mat image = original.clone();
    for (auto _ : state) {
        original.copyTo(image);
        kest::switchingMedianFilter(image);
        // Makes the compiler treat the pixels as used, so the writes are not dropped.
        benchmark::ClobberMemory();
    }
    setLabel(state);
}

void BM_MidValueFilter_Sorting(benchmark::State& state)
{
    const cv::Mat original = scene(static_cast<int>(state.range(0)));
    cv::Mat image = original.clone();
    for (auto _ : state) {
        original.copyTo(image);
        kest::reference::switchingMedianFilter(image);
        benchmark::ClobberMemory();
    }
    setLabel(state);
}

void BM_MidValueFilter_OpenCVMedian3(benchmark::State& state)
{
    const cv::Mat original = scene(static_cast<int>(state.range(0)));
    cv::Mat image = original.clone();
    // Kept outside the loop so that its buffer is allocated once and then reused.
    cv::Mat out;
    for (auto _ : state) {
        original.copyTo(image);
        cv::medianBlur(image, out, 3);
        benchmark::ClobberMemory();
    }
    setLabel(state);
}

// The same scenes at 16 bits (v x 257), where the filter decides one pixel
// at a time, beside OpenCV's 3 x 3 median of the same frame.
cv::Mat deepScene(int kind)
{
    cv::Mat deep;
    // 255 x 257 = 65535, so black and white stay the extremes of the 16-bit range.
    scene(kind).convertTo(deep, CV_16U, 257);
    return deep;
}

void BM_MidValueFilter_SixteenBit(benchmark::State& state)
{
    const cv::Mat original = deepScene(static_cast<int>(state.range(0)));
    cv::Mat image = original.clone();
    for (auto _ : state) {
        original.copyTo(image);
        kest::switchingMedianFilter(image);
        benchmark::ClobberMemory();
    }
    setLabel(state);
}

void BM_MidValueFilter_OpenCVMedian3_SixteenBit(benchmark::State& state)
{
    const cv::Mat original = deepScene(static_cast<int>(state.range(0)));
    cv::Mat image = original.clone();
    cv::Mat out;
    for (auto _ : state) {
        original.copyTo(image);
        cv::medianBlur(image, out, 3);
        benchmark::ClobberMemory();
    }
    setLabel(state);
}

// DenseRange includes both ends, so the three scenes all run.
BENCHMARK(BM_MidValueFilter)->DenseRange(kNoise, kSaltAndPepper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MidValueFilter_Sorting)->DenseRange(kNoise, kSaltAndPepper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MidValueFilter_OpenCVMedian3)->DenseRange(kNoise, kSaltAndPepper)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_MidValueFilter_SixteenBit)->DenseRange(kNoise, kSaltAndPepper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MidValueFilter_OpenCVMedian3_SixteenBit)
    ->DenseRange(kNoise, kSaltAndPepper)
    ->Unit(benchmark::kMillisecond);

} // namespace
