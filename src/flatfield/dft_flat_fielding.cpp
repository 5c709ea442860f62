// Frequency-domain flat fielding: the illumination of a colour image through
// a homomorphic low-pass at 512 x 512, and the gain map that flattens it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"
#include "frame/clip_scale.hpp"
#include "frame/parallel.hpp"
#include "frame/reuse.hpp"
#include "frame/rows.hpp"

namespace kest {

namespace {

constexpr int kWorkingSize = 512;
constexpr int kFrame = 16;

// Back from the logarithmic domain: inverse transform in place, exp - 1 of
// the real parts, rounded and saturated to 8 bits.
void toLevels(cv::Mat& spectrum, cv::Mat& logPlane, cv::Mat& levels)
{
    cv::dft(spectrum, spectrum, cv::DFT_INVERSE | cv::DFT_SCALE);
    cv::extractChannel(spectrum, logPlane, 0);
    cv::exp(logPlane, logPlane);
    cv::subtract(logPlane, 1.0, logPlane);
    logPlane.convertTo(levels, CV_8U);
}

// The Butterworth result's outermost rows and columns take their inner
// neighbours before it becomes the plane's frame.
void repeatInnerEdges(cv::Mat& frame)
{
    const int last = frame.rows - 1;
    frame.row(1).copyTo(frame.row(0));
    frame.row(last - 1).copyTo(frame.row(last));
    for (int y = 0; y < frame.rows; ++y) {
        unsigned char* row = frame.ptr(y);
        row[0] = row[1];
        row[frame.cols - 1] = row[frame.cols - 2];
    }
}

void copyFrame(const cv::Mat& frame, cv::Mat& plane)
{
    const int size = plane.rows;
    frame.rowRange(0, kFrame).copyTo(plane.rowRange(0, kFrame));
    frame.rowRange(size - kFrame, size).copyTo(plane.rowRange(size - kFrame, size));
    frame.colRange(0, kFrame).copyTo(plane.colRange(0, kFrame));
    frame.colRange(size - kFrame, size).copyTo(plane.colRange(size - kFrame, size));
}

} // namespace

unsigned char fillValue(double mean)
{
    if (mean >= 255.0)
        return 255;
    return mean > 0.0 ? static_cast<unsigned char>(mean) : 0;
}

namespace {

// The buffers of one plane's illumination, kept from call to call.
struct PlaneBuffers {
    cv::Mat spectrum = keptImage({kWorkingSize, kWorkingSize}, CV_64FC2);
    cv::Mat frameSpectrum = keptImage({kWorkingSize, kWorkingSize}, CV_64FC2);
    cv::Mat logPlane = keptImage({kWorkingSize, kWorkingSize}, CV_64FC1);
    cv::Mat frameLogPlane = keptImage({kWorkingSize, kWorkingSize}, CV_64FC1);
    cv::Mat frame = keptImage({kWorkingSize, kWorkingSize}, CV_8UC1);
    cv::Mat smoothed = keptImage({kWorkingSize, kWorkingSize}, CV_8UC1);
    cv::Mat scratch = keptImage({kWorkingSize, kWorkingSize}, CV_8UC1);
};

// A plane's illumination comes in three steps; the two inverse transforms of
// the middle one share nothing.
// First: painting, blur, logarithm, forward transform, both filters.
void filterSpectra(cv::Mat& plane, const cv::Mat& mask, const FlatFieldSetup& setup, unsigned char fill,
                   PlaneBuffers& buffers)
{
    const FlatFieldFilters& filters = flatFieldFilters();
    if (setup.grey)
        repairIllumination(mask, plane, fill);
    else
        fitLight(mask, plane, setup.level, fill, {0, 0, kWorkingSize, kWorkingSize});
    cv::GaussianBlur(plane, buffers.smoothed, {3, 3}, 0, 0, cv::BORDER_REPLICATE);

    buffers.smoothed.convertTo(buffers.logPlane, CV_64F, 1.0, 1.0);
    cv::log(buffers.logPlane, buffers.logPlane);
    buffers.spectrum.setTo(cv::Scalar::all(0));
    cv::insertChannel(buffers.logPlane, buffers.spectrum, 0);
    cv::dft(buffers.spectrum, buffers.spectrum);
    cv::mulSpectrums(buffers.spectrum, filters.butterworth, buffers.frameSpectrum, cv::DFT_ROWS);
    cv::mulSpectrums(buffers.spectrum, filters.gaussian, buffers.spectrum, cv::DFT_ROWS);
}

// Second: the Gaussian result back to the plane (inverse 0) or the
// Butterworth one to the frame (inverse 1).
void inverseFiltered(cv::Mat& plane, PlaneBuffers& buffers, int inverse)
{
    if (inverse == 0)
        toLevels(buffers.spectrum, buffers.logPlane, plane);
    else
        toLevels(buffers.frameSpectrum, buffers.frameLogPlane, buffers.frame);
}

// Third: the frame from the Butterworth result, then the smoothing.
void smoothIllumination(cv::Mat& plane, PlaneBuffers& buffers)
{
    // The Gaussian result sags towards the edges; the Butterworth one, whose
    // axis frequencies pass, holds them.
    repeatInnerEdges(buffers.frame);
    copyFrame(buffers.frame, plane);

    cv::medianBlur(plane, buffers.smoothed, 3);
    for (int pass = 0; pass < 8; ++pass) {
        cv::GaussianBlur(buffers.smoothed, buffers.scratch, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
        std::swap(buffers.smoothed, buffers.scratch);
    }
    buffers.smoothed.copyTo(plane);
}

} // namespace

void estimateIllumination(cv::Mat (&planes)[3], const cv::Mat& mask, const FlatFieldSetup& setup)
{
    const cv::Size size(kWorkingSize, kWorkingSize);
    CV_Assert(mask.type() == CV_8UC1 && mask.size() == size);
    for (const cv::Mat& plane : planes)
        CV_Assert(plane.type() == CV_8UC1 && plane.size() == size);

    // Without colour the three planes would come out alike: only blue is
    // worked on.
    const int processed = setup.grey ? 1 : 3;
    const auto fill = [&](int k) { return fillValue(setup.means[k]); };
    if (cv::getNumThreads() <= 1) {
        // One set of buffers serves every plane in turn: fresh pages cost more
        // than some of the steps.
        PlaneBuffers buffers;
        for (int k = 0; k < processed; ++k) {
            filterSpectra(planes[k], mask, setup, fill(k), buffers);
            inverseFiltered(planes[k], buffers, 0);
            inverseFiltered(planes[k], buffers, 1);
            smoothIllumination(planes[k], buffers);
        }
    } else {
        // Each step on every plane at once, the six inverse transforms too.
        std::vector<PlaneBuffers> buffers(processed);
        constexpr int64_t kLargeSteps = int64_t{1} << 30;
        parallelFor(processed, kLargeSteps, [&](int begin, int end) {
            for (int k = begin; k < end; ++k)
                filterSpectra(planes[k], mask, setup, fill(k), buffers[k]);
        });
        parallelFor(2 * processed, kLargeSteps, [&](int begin, int end) {
            for (int i = begin; i < end; ++i)
                inverseFiltered(planes[i / 2], buffers[i / 2], i % 2);
        });
        parallelFor(processed, kLargeSteps, [&](int begin, int end) {
            for (int k = begin; k < end; ++k)
                smoothIllumination(planes[k], buffers[k]);
        });
    }
    if (setup.grey) {
        planes[0].copyTo(planes[1]);
        planes[0].copyTo(planes[2]);
    }
}

void writeGainMap(const cv::Mat& illumination, const cv::Scalar& means, cv::Mat& gainMap, double maxGain)
{
    CV_Assert(illumination.type() == CV_8UC3 && gainMap.type() == CV_32FC3 && !gainMap.empty() &&
              maxGain > 0.0);
    cv::Mat scaled = keptImage(gainMap.size(), CV_8UC3);
    cv::resize(illumination, scaled, gainMap.size(), 0, 0, cv::INTER_CUBIC);

    // The cap as a float at or below it, so that no stored gain exceeds it.
    float cap = static_cast<float>(maxGain);
    if (cap > maxGain)
        cap = std::nextafter(cap, 0.0f);
    // A sample has only 256 levels: each channel's gains come from a table.
    float gains[3][256];
    for (int c = 0; c < 3; ++c) {
        for (int level = 0; level < 256; ++level)
            gains[c][level] = std::min(static_cast<float>(means[c] / (level == 0 ? 1 : level)), cap);
    }

    // The blur runs in strips of rows while they are in cache, on the pool,
    // each strip blurred as the whole image's blur gives its rows.
    constexpr int kStrip = 32;
    const int rows = scaled.rows;
    const int width = scaled.cols;
    const int strips = (rows + kStrip - 1) / kStrip;
    parallelFor(strips, static_cast<int64_t>(width) * rows * 3, [&](int firstStrip, int endStrip) {
        cv::Mat blurred;
        for (int strip = firstStrip; strip < endStrip; ++strip) {
            const int top = strip * kStrip;
            const int bottom = std::min(top + kStrip, rows);
            const cv::Mat levels = blurredRows(scaled, top, bottom, blurred);
            for (int y = top; y < bottom; ++y) {
                const unsigned char* samples = levels.ptr(y - top);
                float* out = gainMap.ptr<float>(y);
                for (int x = 0; x < width; ++x, samples += 3, out += 3) {
                    out[0] = gains[0][samples[0]];
                    out[1] = gains[1][samples[1]];
                    out[2] = gains[2][samples[2]];
                }
            }
        }
    });
}

std::optional<cv::Scalar> flatFieldGains(const cv::Mat& image, cv::Mat& gainMap,
                                         const cv::Scalar& previousMeans, OtsuStats& stats,
                                         const FlatFieldOptions& options)
{
    CV_Assert(image.type() == CV_8UC3 && !image.empty() && gainMap.type() == CV_32FC3 &&
              gainMap.size() == image.size() && isValidFlatFieldOptions(options));
    cv::Mat colour = keptImage({kWorkingSize, kWorkingSize}, CV_8UC3);
    cv::resize(image, colour, {kWorkingSize, kWorkingSize}, 0, 0, cv::INTER_CUBIC);
    // Split before the preparation balances the colour image: the planes
    // keep their unbalanced levels.
    cv::Mat planes[3];
    cv::split(colour, planes);
    cv::Mat mask(kWorkingSize, kWorkingSize, CV_8UC1);
    // At its own level the grey case follows the frame's brightness, not its
    // blue plane: a warm scene's blue varies with the scene and not the light.
    cv::Mat brightness;
    if (options.greyOwnLevel)
        cv::cvtColor(colour, brightness, cv::COLOR_BGR2GRAY);
    else
        brightness = planes[0];
    const std::optional<FlatFieldSetup> setup =
        prepareFlatField(colour, mask, brightness, previousMeans, stats, options);
    if (!setup)
        return std::nullopt;
    if (setup->grey && options.greyOwnLevel)
        brightness.copyTo(planes[0]);
    estimateIllumination(planes, mask, *setup);
    cv::merge(planes, 3, colour);
    // Shading only (or the grey case at its own level): each channel's mean
    // light is its own target, so the gains of each channel average about 1. The map counts level 0 as 1, so
    // a target is at least 1: a channel dark everywhere keeps gains of 1 where a mean of 0 would give gains
    // of 0 and wipe it.
    cv::Scalar targets = setup->means;
    if (options.shadingOnly || (setup->grey && options.greyOwnLevel)) {
        targets = cv::mean(colour);
        for (int c = 0; c < 3; ++c)
            targets[c] = std::max(targets[c], 1.0);
    }
    writeGainMap(colour, targets, gainMap, options.maxGain);
    if (setup->grey && options.greyOwnLevel) {
        // At its own level, all gains lowered alike until at most a share of
        // the samples below white would be driven to it: a gain just above 1
        // on a photograph's light parts would clip them.
        const double scale = clipSafeScale<uchar>(
            image, 255, 0, [&](int y, int x, int c) { return double(gainMap.at<cv::Vec3f>(y, x)[c]); });
        if (scale < 1) {
            gainMap *= scale;
            targets *= scale;
        }
    }
    return targets;
}

} // namespace kest
