// The flat field of 40 frames of 512 x 512 (textured scenes under a vignette)
// beside the peer a user would write with OpenCV: the frames' median, blurred.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "estimate/estimate.hpp"

namespace {

// Times kest::estimateFlatField against a per-sample median with a wide blur, on synthetic 8-bit
// frames. Each frame is blurred random noise multiplied by one fixed illumination field, so the
// field is what the frames have in common. The fixed seed gives both benchmarks identical stacks
// for the same channel count, built before timing starts.
std::vector<cv::Mat> frames(int count, int channels)
{
    const int side = 512;
    cv::Mat field(side, side, CV_32F);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Half a pixel is added to take the pixel's centre. The light peaks at (0.55, 0.45) of
            // the side and falls to about 0.52 in the bottom left corner: 1 - 0.8 x (0.301 +
            // 0.301).
            const double u = (x + 0.5) / side - 0.55;
            const double v = (y + 0.5) / side - 0.45;
            field.at<float>(y, x) = float(1 - 0.8 * (u * u + v * v));
        }
    // The entries are headers onto one plane; merging them gives the field the scene's channel
    // count, which mul requires.
    std::vector<cv::Mat> fields(size_t(channels), field);
    cv::merge(fields, field);
    std::vector<cv::Mat> out;
    cv::RNG rng(7);
    for (int i = 0; i < count; ++i) {
        cv::Mat scene(side, side, CV_32FC(channels));
        rng.fill(scene, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(255));
        cv::GaussianBlur(scene, scene, cv::Size(), 3.0);
        cv::Mat lit = scene.mul(field);
        // A new Mat per pass, since push_back shares the pixels rather than copying them.
        cv::Mat frame;
        lit.convertTo(frame, CV_8U);
        out.push_back(frame);
    }
    return out;
}

void BM_EstimateFlatField(benchmark::State& state)
{
    const std::vector<cv::Mat> stack = frames(40, int(state.range(0)));
    for (auto _ : state) {
        kest::FlatFieldEstimate e = kest::estimateFlatField(stack);
        benchmark::DoNotOptimize(e.flat.data);
    }
    state.SetBytesProcessed(state.iterations() *
                            int64_t(stack.size() * stack.front().total() * stack.front().elemSize()));
}

// The median of the frames per sample, blurred by a wide Gaussian.
void BM_EstimateFlatField_OpenCV(benchmark::State& state)
{
    const std::vector<cv::Mat> stack = frames(40, int(state.range(0)));
    const cv::Mat first = stack.front();
    const size_t n = stack.size();
    for (auto _ : state) {
        cv::Mat median(first.size(), first.type());
        cv::parallel_for_(cv::Range(0, first.rows), [&](const cv::Range& rows) {
            // Scratch space per row range, so parallel ranges share no writable memory except
            // separate rows of median.
            std::vector<uchar> column(n);
            for (int y = rows.start; y < rows.end; ++y)
                for (int x = 0; x < first.cols * first.channels(); ++x) {
                    for (size_t i = 0; i < n; ++i)
                        column[i] = stack[i].ptr<uchar>(y)[x];
                    // With 40 frames this selects index 20, the upper of the two middle values,
                    // without averaging.
                    std::nth_element(column.begin(), column.begin() + long(n / 2), column.end());
                    median.ptr<uchar>(y)[x] = column[n / 2];
                }
        });
        cv::Mat flat;
        // Blurring in float keeps the fractions that 8 bits would round away.
        median.convertTo(flat, CV_32F);
        cv::GaussianBlur(flat, flat, cv::Size(), 32.0);
        benchmark::DoNotOptimize(flat.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(n * first.total() * first.elemSize()));
}

BENCHMARK(BM_EstimateFlatField)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateFlatField_OpenCV)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

} // namespace
