// Wavelet background correction of a colour image, in place: white balance,
// a flat background for the brightness, weak colour removed, a light blur.
#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "frame/facade.hpp"
#include "frame/frame.hpp"
#include "frame/parallel.hpp"
#include "wavelet/wavelet.hpp"

namespace kest {

int backgroundLevels(int width, int height)
{
    int levels = 0;
    for (int side = std::max(width, height); side > 256; side /= 2)
        ++levels;
    return levels;
}

bool isFlattenable(int width, int height, int levels)
{
    return isTransformableSize(cv::getOptimalDFTSize(width), cv::getOptimalDFTSize(height), levels);
}

bool flattenBackground(cv::Mat& value, int levels)
{
    CV_Assert(value.type() == CV_8UC1 && !value.empty());
    if (!isFlattenable(value.cols, value.rows, levels))
        return true;
    const int width = cv::getOptimalDFTSize(value.cols);
    const int height = cv::getOptimalDFTSize(value.rows);
    cv::Mat plane;
    try {
        plane.create(height, width, CV_32FC1);
    } catch (const cv::Exception& e) {
        if (e.code != cv::Error::StsNoMem)
            throw;
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Shifted by -128: whole numbers, exact in single precision. The margin
    // takes part in the band mean and in the edges' coefficients: copies of
    // the last column and row keep it from pulling either towards mid-grey.
    // Rows go to the pool, which spreads the first touch of the new pages
    // over the threads as well.
    parallelFor(height, static_cast<int64_t>(width) * height, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const unsigned char* levels = value.ptr(std::min(r, value.rows - 1));
            float* row = plane.ptr<float>(r);
            for (int c = 0; c < value.cols; ++c)
                row[c] = static_cast<float>(levels[c]) - 128.0f;
            std::fill(row + value.cols, row + width, row[value.cols - 1]);
        }
    });

    forwardTransform(plane, levels);
    flattenApproximation(plane, levels);
    inverseTransform(plane, levels);
    // Rounds half to even and saturates, sample by sample.
    parallelFor(value.rows, static_cast<int64_t>(value.cols) * value.rows, [&](int begin, int end) {
        plane(cv::Range(begin, end), cv::Range(0, value.cols))
            .convertTo(value.rowRange(begin, end), CV_8U, 1.0, 128.0);
    });
    return true;
}

bool correctBackground(cv::Mat& colour, OtsuStats& stats)
{
    CV_Assert(colour.type() == CV_8UC3 && !colour.empty());
    const int levels = backgroundLevels(colour.cols, colour.rows);
    if (levels == 0)
        return false;
    cv::Mat hsv;
    cv::cvtColor(colour, hsv, cv::COLOR_BGR2HSV);
    // The hue stays where it is in hsv: only saturation and value are taken
    // out and put back, row by row on the pool.
    cv::Mat saturation(colour.size(), CV_8UC1);
    cv::Mat value(colour.size(), CV_8UC1);
    const int64_t samples = static_cast<int64_t>(colour.cols) * colour.rows;
    parallelFor(colour.rows, samples, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const unsigned char* pixel = hsv.ptr(r);
            unsigned char* s = saturation.ptr(r);
            unsigned char* v = value.ptr(r);
            for (int c = 0; c < colour.cols; ++c, pixel += 3) {
                s[c] = pixel[1];
                v[c] = pixel[2];
            }
        }
    });
    if (!flattenBackground(value, levels))
        return false;

    const int threshold = otsuThreshold(saturation, 1, stats);
    const int minimum = saturationLevel(stats.lowMean, threshold);
    // To zero at minimum - 1: saturations below minimum are cleared, the
    // others kept (all of them for a minimum of 0).
    cv::threshold(saturation, saturation, minimum - 1, 0, cv::THRESH_TOZERO);

    cv::GaussianBlur(value, value, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
    parallelFor(colour.rows, samples, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            unsigned char* pixel = hsv.ptr(r);
            const unsigned char* s = saturation.ptr(r);
            const unsigned char* v = value.ptr(r);
            for (int c = 0; c < colour.cols; ++c, pixel += 3) {
                pixel[1] = s[c];
                pixel[2] = v[c];
            }
        }
    });
    cv::cvtColor(hsv, colour, cv::COLOR_HSV2BGR);
    return true;
}

bool isBackgroundDone(BackgroundOutcome outcome)
{
    return outcome == BackgroundOutcome::Corrected || outcome == BackgroundOutcome::NotFlattened;
}

BackgroundResult backgroundCorrection(cv::Mat& colour, OtsuStats& stats)
{
    CV_Assert(colour.type() == CV_8UC3 && !colour.empty());
    const std::optional<Balance> balance = whiteBalance(colour, stats);
    if (!balance)
        return {BackgroundOutcome::NoBalance, std::nullopt};
    applyGains(colour, balance->gains);
    const int levels = backgroundLevels(colour.cols, colour.rows);
    if (levels == 0)
        return {BackgroundOutcome::TooSmall, balance};
    if (!correctBackground(colour, stats))
        return {BackgroundOutcome::NoMemory, balance};
    const bool flattened = isFlattenable(colour.cols, colour.rows, levels);
    return {flattened ? BackgroundOutcome::Corrected : BackgroundOutcome::NotFlattened, balance};
}

} // namespace kest

int CKestImage::DWTBkgndCorrect(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels)
{
    if (nChannels != 3 || !kest::isValidBuffer(pbyImage, nWidth, nHeight, 3))
        return 0;
    cv::Mat image = kest::wrapBuffer(pbyImage, nWidth, nHeight, 3);
    kest::OtsuStats stats = kest::keptOtsuStats(*this);
    const kest::BackgroundResult result = kest::backgroundCorrection(image, stats);
    kest::keepOtsuStats(*this, stats);
    if (result.balance)
        kest::keepColourMeans(*this, result.balance->means);
    return kest::isBackgroundDone(result.outcome) ? 1 : 0;
}
