// The smooth-surface background correction.
#include "wavelet/smooth_background.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>

#include "frame/clip_scale.hpp"
#include "frame/parallel.hpp"

namespace kest {

namespace {

constexpr int kCellsAlong = 32;       // cells along the longer side
constexpr int kSamplesPerCell = 4096; // at most, on a regular lattice
constexpr double kCellPercentile = 0.99;
constexpr double kDarkPercentile = 0.005;
constexpr double kUsableFraction = 0.02; // of the depth's range, above the dark floor
// A dark floor above this fraction of the range is the scene's, not an offset.
constexpr double kDarkFraction = 0.1;
// The fitted light's percentile over its cells that the background is lifted to.
constexpr double kLevelPercentile = 0.75;
constexpr int kDegree = 2;
constexpr int kIterations = 12;
constexpr double kTukey = 4.685;

double rangeOf(int depth)
{
    return depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0;
}

// The brightness of pixel x of a row: the mean of its channels.
template <typename T> double brightnessAt(const T* row, int x, int channels)
{
    if (channels == 1)
        return double(row[x]);
    const T* p = row + 3 * x;
    return (double(p[0]) + double(p[1]) + double(p[2])) / 3.0;
}

double percentile(std::vector<double>& values, double fraction)
{
    const auto nth = values.begin() + std::ptrdiff_t(fraction * double(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

constexpr int termsOf(int degree)
{
    return (degree + 1) * (degree + 2) / 2;
}

// The terms u^i v^j, i + j <= degree, i outer.
void termsAt(double u, double v, int degree, double* out)
{
    int k = 0;
    double ui = 1;
    for (int i = 0; i <= degree; ++i, ui *= u) {
        double vj = 1;
        for (int j = 0; j <= degree - i; ++j, vj *= v)
            out[k++] = ui * vj;
    }
}

double surfaceAt(const std::vector<double>& coefficients, int degree, double u, double v)
{
    double t[termsOf(kDegree)];
    termsAt(u, v, degree, t);
    double sum = 0;
    for (int a = 0; a < termsOf(degree); ++a)
        sum += coefficients[size_t(a)] * t[a];
    return sum;
}

struct Cell {
    double u, v;  // centre, -0.5 to 0.5 across the frame
    double level; // the cell's percentile
};

// The cells' levels; with a surface, of the brightness less the dark floor
// divided by the surface, each level then multiplied by the surface at the
// cell's centre: the light's slope within a cell no longer lifts its level.
template <typename T>
std::vector<Cell> cellLevels(const cv::Mat& image, std::vector<double>& all,
                             const std::vector<double>& surface = {}, int degree = 0, double dark = 0)
{
    const int channels = image.channels();
    const int longer = std::max(image.cols, image.rows);
    const int cellsX = std::max(4, int(std::lround(double(kCellsAlong) * image.cols / longer)));
    const int cellsY = std::max(4, int(std::lround(double(kCellsAlong) * image.rows / longer)));
    std::vector<Cell> cells;
    std::vector<double> samples;
    for (int cy = 0; cy < cellsY; ++cy) {
        const int y0 = int(std::int64_t(cy) * image.rows / cellsY);
        const int y1 = int(std::int64_t(cy + 1) * image.rows / cellsY);
        for (int cx = 0; cx < cellsX; ++cx) {
            const int x0 = int(std::int64_t(cx) * image.cols / cellsX);
            const int x1 = int(std::int64_t(cx + 1) * image.cols / cellsX);
            const double area = double(x1 - x0) * double(y1 - y0);
            const int step = std::max(1, int(std::ceil(std::sqrt(area / kSamplesPerCell))));
            samples.clear();
            for (int y = y0 + step / 2; y < y1; y += step) {
                const T* row = image.ptr<T>(y);
                const double v = (y + 0.5) / image.rows - 0.5;
                for (int x = x0 + step / 2; x < x1; x += step) {
                    const double b = brightnessAt(row, x, channels);
                    samples.push_back(
                        surface.empty() ? b
                                        : (b - dark) / std::exp(surfaceAt(surface, degree,
                                                                          (x + 0.5) / image.cols - 0.5, v)));
                }
            }
            if (samples.empty())
                continue;
            const double u = (0.5 * (x0 + x1)) / image.cols - 0.5, v = (0.5 * (y0 + y1)) / image.rows - 0.5;
            if (surface.empty())
                all.insert(all.end(), samples.begin(), samples.end());
            const double level = percentile(samples, kCellPercentile);
            cells.push_back(
                {u, v, surface.empty() ? level : dark + level * std::exp(surfaceAt(surface, degree, u, v))});
        }
    }
    return cells;
}

// Tukey-reweighted least squares of ys on the cells' terms; weights receives
// the final weights.
std::vector<double> robustFit(const std::vector<Cell>& cells, const std::vector<double>& ys, int degree,
                              std::vector<double>& weights, double& spread)
{
    const int n = int(cells.size());
    const int m = termsOf(degree);
    cv::Mat basis(n, m, CV_64F);
    for (int i = 0; i < n; ++i)
        termsAt(cells[size_t(i)].u, cells[size_t(i)].v, degree, basis.ptr<double>(i));
    weights.assign(size_t(n), 1.0);
    std::vector<double> coefficients(size_t(m), 0.0);
    std::vector<double> residuals(static_cast<size_t>(n));
    for (int iteration = 0; iteration <= kIterations; ++iteration) {
        cv::Mat normal = cv::Mat::zeros(m, m, CV_64F), right = cv::Mat::zeros(m, 1, CV_64F);
        for (int i = 0; i < n; ++i) {
            const double w = weights[size_t(i)];
            if (w <= 0)
                continue;
            const double* t = basis.ptr<double>(i);
            for (int a = 0; a < m; ++a) {
                right.at<double>(a) += w * t[a] * ys[size_t(i)];
                for (int b = 0; b < m; ++b)
                    normal.at<double>(a, b) += w * t[a] * t[b];
            }
        }
        cv::Mat solution;
        cv::solve(normal, right, solution, cv::DECOMP_SVD);
        for (int a = 0; a < m; ++a)
            coefficients[size_t(a)] = solution.at<double>(a);
        if (iteration == kIterations)
            break;
        std::vector<double> magnitudes;
        for (int i = 0; i < n; ++i) {
            const double* t = basis.ptr<double>(i);
            double fitted = 0;
            for (int a = 0; a < m; ++a)
                fitted += coefficients[size_t(a)] * t[a];
            residuals[size_t(i)] = ys[size_t(i)] - fitted;
            magnitudes.push_back(std::abs(residuals[size_t(i)]));
        }
        const double scale = 1.4826 * percentile(magnitudes, 0.5);
        spread = scale;
        if (scale < 1e-9)
            break;
        for (int i = 0; i < n; ++i) {
            const double r = residuals[size_t(i)] / (kTukey * scale);
            weights[size_t(i)] = std::abs(r) < 1 ? (1 - r * r) * (1 - r * r) : 0.0;
        }
    }
    return coefficients;
}

template <typename T> SmoothBackground estimate(const cv::Mat& image, const SmoothBackgroundOptions& options)
{
    SmoothBackground result;
    std::vector<double> all;
    const std::vector<Cell> cells = cellLevels<T>(image, all);
    if (all.empty())
        return result;
    result.dark = percentile(all, kDarkPercentile);
    if (!options.darkFloor || result.dark > kDarkFraction * rangeOf(image.depth()))
        result.dark = 0;
    const double usable = kUsableFraction * rangeOf(image.depth());
    std::vector<Cell> fitted;
    std::vector<double> logs;
    for (const Cell& cell : cells) {
        if (cell.level - result.dark > usable) {
            fitted.push_back(cell);
            logs.push_back(std::log(cell.level - result.dark));
        }
    }
    // Fewer cells than a surface of the full degree needs twice over take a
    // lower one.
    int degree = kDegree;
    while (degree > 0 && int(fitted.size()) < 2 * termsOf(degree))
        degree = degree >= 2 ? degree - 2 : 0;
    if (fitted.empty())
        return result;
    std::vector<double> weights;
    std::vector<double> coefficients = robustFit(fitted, logs, degree, weights, result.spread);
    // Once more on the frame flattened by the first surface.
    {
        std::vector<double> unused;
        std::vector<Cell> again;
        std::vector<double> againLogs;
        for (const Cell& cell : cellLevels<T>(image, unused, coefficients, degree, result.dark)) {
            if (cell.level - result.dark > usable) {
                again.push_back(cell);
                againLogs.push_back(std::log(cell.level - result.dark));
            }
        }
        if (int(again.size()) >= 2 * termsOf(degree)) {
            fitted = std::move(again);
            coefficients = robustFit(fitted, againLogs, degree, weights, result.spread);
        }
    }

    std::vector<double> surface;
    for (size_t i = 0; i < fitted.size(); ++i) {
        if (weights[i] > 0)
            surface.push_back(surfaceAt(coefficients, degree, fitted[i].u, fitted[i].v));
    }
    if (surface.empty())
        for (const Cell& cell : fitted)
            surface.push_back(surfaceAt(coefficients, degree, cell.u, cell.v));
    result.cellsUsed = int(surface.size());
    const double level = options.background >= 0 ? std::max(options.background - result.dark, usable)
                                                 : std::exp(percentile(surface, kLevelPercentile));
    result.level = level;
    const double lowest = level / options.maxGain;

    // The surface at every pixel, a polynomial in u for each row; the rows
    // on the thread pool, each row's lowest and highest gain kept apart and
    // taken together after, so that the result does not depend on the
    // threads.
    cv::Mat light(image.size(), CV_32F);
    std::vector<double> rowLow(size_t(image.rows)), rowHigh(size_t(image.rows));
    parallelFor(image.rows, std::int64_t(image.total()) * 8, [&](int begin, int end) {
        std::vector<double> inU(size_t(degree + 1));
        for (int y = begin; y < end; ++y) {
            const double v = (y + 0.5) / image.rows - 0.5;
            int k = 0;
            for (int i = 0; i <= degree; ++i) {
                double sum = 0, vj = 1;
                for (int j = 0; j <= degree - i; ++j, vj *= v)
                    sum += coefficients[size_t(k++)] * vj;
                inU[size_t(i)] = sum;
            }
            float* out = light.ptr<float>(y);
            double low = 1e300, high = 0;
            for (int x = 0; x < image.cols; ++x) {
                const double u = (x + 0.5) / image.cols - 0.5;
                double p = inU[size_t(degree)];
                for (int i = degree - 1; i >= 0; --i)
                    p = p * u + inU[size_t(i)];
                const double l = std::max(std::exp(p), lowest);
                out[x] = float(l);
                low = std::min(low, level / l);
                high = std::max(high, level / l);
            }
            rowLow[size_t(y)] = low;
            rowHigh[size_t(y)] = high;
        }
    });
    const double lowGain = image.rows > 0 ? *std::min_element(rowLow.begin(), rowLow.end()) : 1e300;
    const double highGain = image.rows > 0 ? *std::max_element(rowHigh.begin(), rowHigh.end()) : 0;
    // At its own level, all gains lowered alike until at most a share of the
    // samples below white would be driven to it.
    double scale = 1;
    if (options.background < 0 && image.depth() != CV_32F)
        scale = clipSafeScale<T>(image, rangeOf(image.depth()), result.dark,
                                 [&](int y, int x, int) { return level / light.at<float>(y, x); });
    result.level = level * scale;
    result.light = light;
    result.lowGain = lowGain * scale;
    result.highGain = highGain * scale;
    return result;
}

template <typename T> void apply(cv::Mat& image, const SmoothBackground& background)
{
    const int channels = image.channels();
    const float dark = float(background.dark);
    const float level = float(background.level);
    parallelFor(image.rows, std::int64_t(image.total()) * channels * 2, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            T* row = image.ptr<T>(y);
            const float* light = background.light.ptr<float>(y);
            for (int x = 0; x < image.cols; ++x) {
                const float gain = level / light[x];
                for (int c = 0; c < channels; ++c) {
                    T& sample = row[x * channels + c];
                    const float corrected = dark + (float(sample) - dark) * gain;
                    if constexpr (std::is_same_v<T, float>)
                        sample = corrected;
                    else
                        sample = cv::saturate_cast<T>(corrected);
                }
            }
        }
    });
}

} // namespace

SmoothBackground estimateSmoothBackground(const cv::Mat& image, const SmoothBackgroundOptions& options)
{
    CV_Assert(image.channels() == 1 || image.channels() == 3);
    CV_Assert(image.cols >= 16 && image.rows >= 16);
    switch (image.depth()) {
    case CV_8U: return estimate<std::uint8_t>(image, options);
    case CV_16U: return estimate<std::uint16_t>(image, options);
    case CV_32F: return estimate<float>(image, options);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "8-bit, 16-bit or float frames only");
    }
}

SmoothBackground correctSmoothBackground(cv::Mat& image, const SmoothBackgroundOptions& options)
{
    const SmoothBackground background = estimateSmoothBackground(image, options);
    if (background.light.empty())
        return background;
    switch (image.depth()) {
    case CV_8U: apply<std::uint8_t>(image, background); break;
    case CV_16U: apply<std::uint16_t>(image, background); break;
    default: apply<float>(image, background); break;
    }
    return background;
}

Report smoothBackgroundFrame(OperationFrame& frame, const OptionValues& values)
{
    cv::Mat& image = frame.image;
    if (image.cols < 16 || image.rows < 16)
        return Report::failed("smaller than 16 × 16: too small for the surface background correction");
    SmoothBackgroundOptions options;
    const Value& background = values.at("background");
    if (background.isWhole())
        options.background = double(background.whole()) * rangeOf(image.depth()) / 255.0;
    const SmoothBackground result = correctSmoothBackground(image, options);
    if (result.light.empty())
        return Report::failed("the frame is dark throughout: there is no background to correct");
    Report report;
    report.set("gain_range", std::vector<Value>{result.lowGain, result.highGain});
    report.set("dark", result.dark);
    report.set("level", result.dark + result.level);
    report.set("cells", result.cellsUsed);
    char text[160];
    std::snprintf(text, sizeof text, "background flattened to a smooth surface: gains %.2f to %.2f",
                  result.lowGain, result.highGain);
    report.summary = text;
    return report;
}

} // namespace kest
