// Master frames and gain maps of camera frames (20 of 2592 x 1944, 16-bit
// colour) beside what a user would write with OpenCV: a median per sample
// through std::nth_element, a mean through cv::accumulate, a map applied
// through cv::multiply.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration/calibration.hpp"

namespace {

// Times three kest calibration functions against plain OpenCV versions on one shared set of 20
// random frames. The static inside stack() is built on the first call and then returned by
// reference, so the benchmarks read the same pixels and must not write to them. For that reason
// the two gain-map runs copy a frame into their own Mat before each application.
const std::vector<cv::Mat>& stack()
{
    static const std::vector<cv::Mat> frames = [] {
        std::vector<cv::Mat> made;
        cv::RNG rng(1);
        for (int k = 0; k < 20; ++k) {
            // Declared inside the loop so that each frame owns its pixels: push_back copies only
            // the Mat header.
            cv::Mat frame(1944, 2592, CV_16UC3);
            // The upper bound is exclusive, so samples cover 0 to 65535.
            rng.fill(frame, cv::RNG::UNIFORM, 0, 65536);
            made.push_back(frame);
        }
        return made;
    }();
    return frames;
}

void setBytes(benchmark::State& state)
{
    const cv::Mat& first = stack().front();
    // One iteration counts the whole stack: 2592 x 1944 pixels x 6 bytes x 20 frames, about 605
    // MB.
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(first.total() * first.elemSize() * stack().size()));
}

void BM_MedianFrames(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(kest::medianFrames(stack()).data);
    setBytes(state);
}

void BM_MedianFrames_NthElement(benchmark::State& state)
{
    const std::vector<cv::Mat>& frames = stack();
    cv::Mat median(frames.front().size(), frames.front().type());
    std::vector<unsigned short> values(frames.size());
    // Freshly created Mats are continuous, so one flat index reaches each sample across rows and
    // channels.
    const size_t samples = median.total() * median.channels();
    for (auto _ : state) {
        unsigned short* out = median.ptr<unsigned short>();
        for (size_t i = 0; i < samples; ++i) {
            for (size_t k = 0; k < frames.size(); ++k)
                values[k] = frames[k].ptr<unsigned short>()[i];
            // Of 20 values this puts the upper middle at index 10, with the ten values not above
            // it in front, unordered. The largest of those is the lower middle. Averaging the two
            // relies on an even frame count.
            std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
            const unsigned short upper = values[values.size() / 2];
            const unsigned short lower =
                *std::max_element(values.begin(), values.begin() + values.size() / 2);
            out[i] = cv::saturate_cast<unsigned short>((double(lower) + upper) / 2.0);
        }
        benchmark::DoNotOptimize(median.data);
    }
    setBytes(state);
}

void BM_AverageFrames(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(kest::averageFrames(stack()).data);
    setBytes(state);
}

void BM_AverageFrames_Accumulate(benchmark::State& state)
{
    const std::vector<cv::Mat>& frames = stack();
    cv::Mat sum, mean;
    for (auto _ : state) {
        // Cleared in each iteration, because cv::accumulate adds to what sum already holds.
        sum = cv::Mat::zeros(frames.front().size(), CV_64FC3);
        for (const cv::Mat& frame : frames)
            cv::accumulate(frame, sum);
        sum.convertTo(mean, CV_16U, 1.0 / frames.size());
        benchmark::DoNotOptimize(mean.data);
    }
    setBytes(state);
}

void BM_ApplyGainMap(benchmark::State& state)
{
    // Built before the loop, so only the copy and the application are timed.
    const cv::Mat gain = kest::twoPointGainMap(stack()[0]);
    cv::Mat frame;
    for (auto _ : state) {
        stack()[1].copyTo(frame);
        kest::applyGainMap(frame, gain);
        benchmark::DoNotOptimize(frame.data);
    }
}

void BM_ApplyGainMap_Multiply(benchmark::State& state)
{
    const cv::Mat gain = kest::twoPointGainMap(stack()[0]);
    cv::Mat frame;
    for (auto _ : state) {
        stack()[1].copyTo(frame);
        // OpenCV needs the output depth spelled out when the input types differ.
        cv::multiply(frame, gain, frame, 1, CV_16U);
        benchmark::DoNotOptimize(frame.data);
    }
}

BENCHMARK(BM_MedianFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MedianFrames_NthElement)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AverageFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AverageFrames_Accumulate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyGainMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyGainMap_Multiply)->Unit(benchmark::kMillisecond);

} // namespace
