// The smooth-surface background correction.
#include "wavelet/smooth_background.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "flatfield/gradient_light.hpp"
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
// The fitted light's percentile over its cells that the background is lifted
// to: near its brightest, so that a bright-field slide's background stays
// near white (at the upper quartile its well-lit centre was dimmed by 6 to
// 12 %), below it, so that a few bright cells do not set every gain.
constexpr double kLevelPercentile = 0.9;
// Also fixes the size of the array in surfaceAt, so no fit may use a higher degree than this.
constexpr int kDegree = 2;
// Counts the reweightings; robustFit solves once more than this, 13 times at most.
constexpr int kIterations = 12;
// The usual tuning constant of Tukey's biweight, in units of the residuals' robust standard
// deviation.
constexpr double kTukey = 4.685;

// Depths other than 8 and 16 bits count as float with white at 1.0.
double rangeOf(int depth)
{
    return depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0;
}

// A pixel's channels added up: whole at the integer depths (at most 3 x
// 65535), so that cells and the frame take their percentiles from counts; its
// brightness, the mean of the channels, is brightnessOf(sum).
template <typename T> using SumOf = std::conditional_t<std::is_integral_v<T>, std::uint32_t, double>;

template <typename T> SumOf<T> sumAt(const T* row, int x, int channels)
{
    using Sum = SumOf<T>;
    if (channels == 1)
        return Sum(row[x]);
    const T* p = row + 3 * x;
    return Sum(p[0]) + Sum(p[1]) + Sum(p[2]);
}

template <typename Sum> double brightnessOf(Sum sum, int channels)
{
    return channels == 1 ? double(sum) : double(sum) / 3.0;
}

// Takes the nearest rank without interpolating: 0.75 of five values gives index 3, the fourth
// smallest. It reorders the vector it is given, and the vector must not be empty, since size() - 1
// would wrap around; the callers see to that.
double percentile(std::vector<double>& values, double fraction)
{
    const auto nth = values.begin() + std::ptrdiff_t(fraction * double(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), nth, values.end());
    return *nth;
}

// The index percentile() takes among count values.
size_t percentileIndex(size_t count, double fraction)
{
    return size_t(fraction * double(count - 1) + 0.5);
}

// A run of samples, in place.
template <typename Sum> struct Span {
    Sum* data;
    size_t size;
};

// The k-th smallest (from 0) of the spans' samples, at most largest each:
// counted on bins of the samples' high bits, then on the low bits of those in
// the bin the k-th falls in. The same value nth_element would find.
std::uint32_t kthSmallest(const std::vector<Span<std::uint32_t>>& spans, size_t k, std::uint32_t largest,
                          std::vector<std::uint32_t>& counts)
{
    int shift = 0;
    while ((largest >> shift) >= 1024)
        ++shift;
    counts.assign(size_t(largest >> shift) + 1, 0);
    for (const Span<std::uint32_t>& span : spans)
        for (size_t i = 0; i < span.size; ++i)
            ++counts[span.data[i] >> shift];
    std::uint32_t bin = 0;
    for (; k >= counts[bin]; ++bin)
        k -= counts[bin];
    if (shift == 0)
        return bin;
    const std::uint32_t mask = (std::uint32_t(1) << shift) - 1;
    counts.assign(size_t(mask) + 1, 0);
    for (const Span<std::uint32_t>& span : spans)
        for (size_t i = 0; i < span.size; ++i)
            if ((span.data[i] >> shift) == bin)
                ++counts[span.data[i] & mask];
    std::uint32_t low = 0;
    for (; k >= counts[low]; ++low)
        k -= counts[low];
    return bin << shift | low;
}

// The k-th smallest (from 0) of values counted: the value whose count
// reaches past k.
std::uint32_t kthCounted(const std::vector<std::uint32_t>& counts, size_t k)
{
    std::uint32_t value = 0;
    for (; k >= counts[value]; ++value)
        k -= counts[value];
    return value;
}

// Float frames' samples: the spans reordered.
double kthSmallest(const std::vector<Span<double>>& spans, size_t k, std::uint32_t,
                   std::vector<std::uint32_t>&)
{
    if (spans.size() == 1) {
        std::nth_element(spans[0].data, spans[0].data + k, spans[0].data + spans[0].size);
        return spans[0].data[k];
    }
    std::vector<double> all;
    for (const Span<double>& span : spans)
        all.insert(all.end(), span.data, span.data + span.size);
    std::nth_element(all.begin(), all.begin() + std::ptrdiff_t(k), all.end());
    return all[k];
}

// percentile(values, fraction) of values seen one at a time, fraction near 1:
// the few largest kept in a heap, the smallest of them on top, and each value
// below that passed by after one comparison.
class UpperPercentile
{
public:
    void reset(size_t count, double fraction)
    {
        keep_ = count == 0 ? 0 : count - percentileIndex(count, fraction);
        heap_.clear();
    }
    bool full() const
    {
        return heap_.size() == keep_;
    }
    // Whether there are no values to take a percentile of.
    bool none() const
    {
        return keep_ == 0;
    }
    // The smallest of those kept, once full: what a value must pass to count.
    double least() const
    {
        return heap_.front();
    }
    void add(double value)
    {
        if (heap_.size() < keep_) {
            heap_.push_back(value);
            std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
        } else if (value > heap_.front()) {
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
            heap_.back() = value;
            std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
        }
    }
    // The percentile, once every value was added.
    double value() const
    {
        return heap_.front();
    }

private:
    size_t keep_ = 0;
    std::vector<double> heap_;
};

// Degree 2 has 3 × 4 / 2 = 6 terms, degree 0 has one. It is constexpr because surfaceAt needs it
// as an array size.
constexpr int termsOf(int degree)
{
    return (degree + 1) * (degree + 2) / 2;
}

// The terms u^i v^j, i + j <= degree, i outer.
void termsAt(double u, double v, int degree, double* out)
{
    // For degree 2 the order is 1, v, v², u, uv, u². The row loop in estimate walks the
    // coefficients in this same order without calling this function, so the two must change
    // together.
    int k = 0;
    double ui = 1;
    for (int i = 0; i <= degree; ++i, ui *= u) {
        double vj = 1;
        for (int j = 0; j <= degree - i; ++j, vj *= v)
            out[k++] = ui * vj;
    }
}

// The result is the logarithm of the light above the dark floor, because the fit is made on
// logarithms; callers that need the light take exp of it.
double surfaceAt(const std::vector<double>& coefficients, int degree, double u, double v)
{
    double t[termsOf(kDegree)];
    termsAt(u, v, degree, t);
    double sum = 0;
    for (int a = 0; a < termsOf(degree); ++a)
        sum += coefficients[size_t(a)] * t[a];
    return sum;
}

// The fitted light, exp of the surface, along the pixel centres of a row: the
// surface is a0(v) + a1(v) u + a2 u^2 (a2 = 0 below degree 2), its
// exponential exp(a0) x exp(a1 u) x exp(a2 u^2), the last one the same in
// every row and the middle one a geometric sequence across it (eight of them
// interleaved): a few exponentials a row in place of one a pixel, within
// about 1e-13 of them. Surfaces steep enough for a factor to leave the range
// of doubles take every pixel's exponential.
class SurfaceRows
{
public:
    SurfaceRows(const std::vector<double>& coefficients, int degree, int cols, int rows)
        : coefficients_(coefficients), degree_(degree), cols_(cols), rows_(rows)
    {
        const double a2 = degree >= 2 ? coefficients[size_t(termsOf(degree) - 1)] : 0.0;
        direct_ = std::abs(a2) > kLargest;
        if (direct_)
            return;
        squares_.resize(size_t(cols));
        for (int x = 0; x < cols; ++x) {
            const double u = (x + 0.5) / cols - 0.5;
            squares_[size_t(x)] = std::exp(a2 * u * u);
        }
    }

    static constexpr int kLanes = 8;

    // A row's factors: exp(a0), the eight sequences' first terms and their
    // ratio; or, where a factor could leave the range of doubles, the
    // polynomial in u to take every pixel's exponential of.
    struct Terms {
        bool direct = false;
        double inU[kDegree + 1] = {};
        double base = 0, ratio = 0;
        double lanes[kLanes] = {};
    };

    Terms terms(int y) const
    {
        Terms t;
        const double v = (y + 0.5) / rows_ - 0.5;
        int k = 0;
        for (int i = 0; i <= degree_; ++i) {
            double sum = 0, vj = 1;
            for (int j = 0; j <= degree_ - i; ++j, vj *= v)
                sum += coefficients_[size_t(k++)] * vj;
            t.inU[i] = sum;
        }
        const double a0 = t.inU[0], a1 = degree_ >= 1 ? t.inU[1] : 0.0;
        t.direct = direct_ || std::abs(a0) > kLargest || std::abs(a1) > kLargest;
        if (t.direct)
            return t;
        for (int j = 0; j < kLanes; ++j)
            t.lanes[j] = std::exp(a1 * ((j + 0.5) / cols_ - 0.5));
        t.ratio = std::exp(a1 * kLanes / cols_);
        t.base = std::exp(a0);
        return t;
    }

    // The light at pixel x of a row of direct terms.
    double directAt(const Terms& t, int x) const
    {
        const double u = (x + 0.5) / cols_ - 0.5;
        double p = t.inU[degree_];
        for (int i = degree_ - 1; i >= 0; --i)
            p = p * u + t.inU[i];
        return std::exp(p);
    }

    // exp(a2 u^2) at every pixel of a row (not for direct terms).
    const double* squares() const
    {
        return squares_.data();
    }

    int cols() const
    {
        return cols_;
    }

    // out receives the light at every pixel of row y.
    void row(int y, double* out) const
    {
        Terms t = terms(y);
        if (t.direct) {
            for (int x = 0; x < cols_; ++x)
                out[x] = directAt(t, x);
            return;
        }
        const double* squares = squares_.data();
        int x = 0;
        for (; x + kLanes <= cols_; x += kLanes)
            for (int j = 0; j < kLanes; ++j) {
                out[x + j] = t.base * t.lanes[j] * squares[x + j];
                t.lanes[j] *= t.ratio;
            }
        for (int j = 0; x < cols_; ++x, ++j)
            out[x] = t.base * t.lanes[j] * squares[x];
    }

private:
    // A term of at most this magnitude (u is at most 0.5 across the frame)
    // keeps every factor far inside the range of doubles.
    static constexpr double kLargest = 200;
    std::vector<double> coefficients_;
    int degree_;
    int cols_, rows_;
    bool direct_ = false;
    std::vector<double> squares_;
};

struct Cell {
    double u, v;  // centre, -0.5 to 0.5 across the frame
    double level; // the cell's percentile
    bool sampled; // whether any sample fell in the cell
};

// The grid of cells over a frame, and where each cell takes its samples.
struct Grid {
    int cols, rows, cellsX, cellsY;

    explicit Grid(const cv::Mat& image) : cols(image.cols), rows(image.rows)
    {
        const int longer = std::max(cols, rows);
        cellsX = std::max(4, int(std::lround(double(kCellsAlong) * cols / longer)));
        cellsY = std::max(4, int(std::lround(double(kCellsAlong) * rows / longer)));
    }
    int left(int cx) const
    {
        return int(std::int64_t(cx) * cols / cellsX);
    }
    int top(int cy) const
    {
        return int(std::int64_t(cy) * rows / cellsY);
    }
    // The lattice spacing of cell (cx, cy): at most kSamplesPerCell samples.
    int step(int cx, int cy) const
    {
        const double area = double(left(cx + 1) - left(cx)) * double(top(cy + 1) - top(cy));
        return std::max(1, int(std::ceil(std::sqrt(area / kSamplesPerCell))));
    }
    Cell cell(int cx, int cy, double level, bool sampled) const
    {
        return {(0.5 * (left(cx) + left(cx + 1))) / cols - 0.5, (0.5 * (top(cy) + top(cy + 1))) / rows - 0.5,
                level, sampled};
    }
};

std::vector<Cell> sampledCells(const std::vector<Cell>& cells)
{
    std::vector<Cell> out;
    for (const Cell& cell : cells)
        if (cell.sampled)
            out.push_back(cell);
    return out;
}

// The samples the dark floor is taken from: at 8 bits the counts of every
// channel sum over the frame; at the other depths each row of cells'
// samples (channel sums) themselves.
template <typename T> struct DarkSamples {
    std::vector<std::uint32_t> counts;
    std::vector<std::vector<SumOf<T>>> bands;
};

// The cells' percentiles of the brightness, row of cells by row of cells on
// the thread pool, with the samples for the dark floor.
template <typename T>
std::vector<Cell> cellLevels(const cv::Mat& image, const Grid& grid, DarkSamples<T>& dark)
{
    using Sum = SumOf<T>;
    // 8-bit sums take a few hundred values: each cell counts its own, and
    // no sample is kept.
    constexpr bool kCounted = std::is_same_v<T, std::uint8_t>;
    const int channels = image.channels();
    const auto largest = std::uint32_t(channels * rangeOf(image.depth()));
    std::vector<Cell> cells(size_t(grid.cellsX) * size_t(grid.cellsY));
    dark.bands.assign(size_t(grid.cellsY), {});
    std::vector<std::vector<std::uint32_t>> bandCounts(kCounted ? size_t(grid.cellsY) : 0);
    parallelFor(grid.cellsY, std::int64_t(image.total()) / 2, [&](int begin, int end) {
        std::vector<std::uint32_t> counts;
        for (int cy = begin; cy < end; ++cy) {
            std::vector<Sum>& band = dark.bands[size_t(cy)];
            if (kCounted)
                bandCounts[size_t(cy)].assign(size_t(largest) + 1, 0);
            const int y0 = grid.top(cy), y1 = grid.top(cy + 1);
            for (int cx = 0; cx < grid.cellsX; ++cx) {
                const int x0 = grid.left(cx), x1 = grid.left(cx + 1);
                const int step = grid.step(cx, cy);
                size_t count = 0;
                Sum nth = 0;
                if constexpr (kCounted) {
                    counts.assign(size_t(largest) + 1, 0);
                    for (int y = y0 + step / 2; y < y1; y += step) {
                        const T* row = image.ptr<T>(y);
                        for (int x = x0 + step / 2; x < x1; x += step)
                            ++counts[sumAt(row, x, channels)];
                        count += size_t(x1 > x0 + step / 2 ? (x1 - 1 - x0 - step / 2) / step + 1 : 0);
                    }
                    if (count > 0)
                        nth = kthCounted(counts, percentileIndex(count, kCellPercentile));
                    std::vector<std::uint32_t>& total = bandCounts[size_t(cy)];
                    for (size_t v = 0; v < counts.size(); ++v)
                        total[v] += counts[v];
                } else {
                    const size_t first = band.size();
                    for (int y = y0 + step / 2; y < y1; y += step) {
                        const T* row = image.ptr<T>(y);
                        for (int x = x0 + step / 2; x < x1; x += step)
                            band.push_back(sumAt(row, x, channels));
                    }
                    count = band.size() - first;
                    if (count > 0)
                        nth = kthSmallest({{band.data() + first, count}},
                                          percentileIndex(count, kCellPercentile), largest, counts);
                }
                const double level = count > 0 ? brightnessOf(nth, channels) : 0;
                cells[size_t(cy) * size_t(grid.cellsX) + size_t(cx)] = grid.cell(cx, cy, level, count > 0);
            }
        }
    });
    if (kCounted) {
        dark.counts.assign(size_t(largest) + 1, 0);
        for (const std::vector<std::uint32_t>& band : bandCounts)
            for (size_t v = 0; v < band.size(); ++v)
                dark.counts[v] += band[v];
    }
    return cells;
}

// The cells' percentiles once more, of the brightness less the dark floor
// divided by the surface, each then multiplied by the surface at the cell's
// centre: the light's slope within a cell no longer lifts its level.
template <typename T>
std::vector<Cell> flattenedCellLevels(const cv::Mat& image, const Grid& grid,
                                      const std::vector<double>& surface, int degree, double dark)
{
    const int channels = image.channels();
    const SurfaceRows light(surface, degree, image.cols, image.rows);
    // At 8 bits, the brightness less the floor of every channel sum, looked up.
    std::vector<double> liftedOf;
    if (std::is_same_v<T, std::uint8_t>)
        for (int sum = 0; sum <= channels * 255; ++sum)
            liftedOf.push_back(brightnessOf(std::uint32_t(sum), channels) - dark);
    // The samples of a cell along [begin, end) at a spacing of step.
    const auto along = [](int begin, int end, int step) {
        return begin + step / 2 < end ? (end - 1 - begin - step / 2) / step + 1 : 0;
    };
    std::vector<Cell> cells(size_t(grid.cellsX) * size_t(grid.cellsY));
    parallelFor(grid.cellsY, std::int64_t(image.total()), [&](int begin, int end) {
        std::vector<double> lightRow(size_t(image.cols));
        std::vector<UpperPercentile> levels(size_t(grid.cellsX));
        std::vector<int> steps(size_t(grid.cellsX));
        for (int cy = begin; cy < end; ++cy) {
            const int y0 = grid.top(cy), y1 = grid.top(cy + 1);
            for (int cx = 0; cx < grid.cellsX; ++cx) {
                const int step = grid.step(cx, cy);
                steps[size_t(cx)] = step;
                levels[size_t(cx)].reset(size_t(along(grid.left(cx), grid.left(cx + 1), step)) *
                                             size_t(along(y0, y1, step)),
                                         kCellPercentile);
            }
            for (int y = y0; y < y1; ++y) {
                bool lightDone = false;
                const T* row = image.ptr<T>(y);
                for (int cx = 0; cx < grid.cellsX; ++cx) {
                    const int step = steps[size_t(cx)];
                    if (y < y0 + step / 2 || (y - y0 - step / 2) % step != 0)
                        continue;
                    if (!lightDone) {
                        light.row(y, lightRow.data());
                        lightDone = true;
                    }
                    UpperPercentile& level = levels[size_t(cx)];
                    for (int x = grid.left(cx) + step / 2; x < grid.left(cx + 1); x += step) {
                        const SumOf<T> sum = sumAt(row, x, channels);
                        double lifted;
                        if constexpr (std::is_same_v<T, std::uint8_t>)
                            lifted = liftedOf[sum];
                        else
                            lifted = brightnessOf(sum, channels) - dark;
                        const double at = lightRow[size_t(x)];
                        // Far enough below the least level kept that the
                        // quotient cannot pass it: no division.
                        if (level.full()) {
                            const double bound = level.least() * at;
                            if (lifted <= bound - std::abs(bound) * 1e-12)
                                continue;
                        }
                        level.add(lifted / at);
                    }
                }
            }
            for (int cx = 0; cx < grid.cellsX; ++cx) {
                const UpperPercentile& level = levels[size_t(cx)];
                Cell cell = grid.cell(cx, cy, 0, !level.none());
                if (cell.sampled)
                    cell.level = dark + level.value() * std::exp(surfaceAt(surface, degree, cell.u, cell.v));
                cells[size_t(cy) * size_t(grid.cellsX) + size_t(cx)] = cell;
            }
        }
    });
    return cells;
}

// Tukey-reweighted least squares of ys on the cells' terms; weights receives
// the final weights.
std::vector<double> robustFit(const std::vector<Cell>& cells, const std::vector<double>& ys, int degree,
                              std::vector<double>& weights, double& spread)
{
    // Solves the weighted normal equations, measures how far the cells lie from the result, lowers
    // the weights of the outlying ones and solves again. Cells covered by objects thus lose their
    // pull on the surface. At least one cell is required.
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
        // SVD still gives a solution when the matrix is singular, as when too few cells keep a
        // weight to determine all the terms.
        cv::solve(normal, right, solution, cv::DECOMP_SVD);
        for (int a = 0; a < m; ++a)
            coefficients[size_t(a)] = solution.at<double>(a);
        // Stops before the weights change again, so the weights handed back are those that
        // produced the returned coefficients. The early break below keeps the same rule.
        if (iteration == kIterations)
            break;
        // A separate vector, because percentile reorders its input while the residuals must stay
        // matched to their cells.
        std::vector<double> magnitudes;
        for (int i = 0; i < n; ++i) {
            const double* t = basis.ptr<double>(i);
            double fitted = 0;
            for (int a = 0; a < m; ++a)
                fitted += coefficients[size_t(a)] * t[a];
            residuals[size_t(i)] = ys[size_t(i)] - fitted;
            magnitudes.push_back(std::abs(residuals[size_t(i)]));
        }
        // For normally distributed residuals, 1.4826 times the median magnitude estimates the
        // standard deviation, and up to half the cells can be outliers without ruining it.
        const double scale = 1.4826 * percentile(magnitudes, 0.5);
        spread = scale;
        // At least half the cells fit almost exactly, and dividing by such a scale would be
        // meaningless or a division by zero.
        if (scale < 1e-9)
            break;
        for (int i = 0; i < n; ++i) {
            // With a scale of 0.1 the cutoff is 0.4685, a factor of about 1.6 in light: a residual
            // of 0.234 gets the weight (1 - 0.25)² = 0.56, one beyond the cutoff gets 0. Residuals
            // are computed for cells of weight 0 too, so these can return in a later round.
            const double r = residuals[size_t(i)] / (kTukey * scale);
            weights[size_t(i)] = std::abs(r) < 1 ? (1 - r * r) * (1 - r * r) : 0.0;
        }
    }
    return coefficients;
}

// The fitted light kept at or above lowest, a row at a time in single
// precision (what the frame is divided by), with the row's extremes before
// that rounding.
class LightRows
{
public:
    LightRows(const std::vector<double>& coefficients, int degree, int cols, int rows, double lowest)
        : surface_(coefficients, degree, cols, rows), lowest_(lowest)
    {
    }

    // out receives row y's light; lowest and highest its extremes.
    void row(int y, float* out, double& lowest, double& highest) const
    {
        along<false>(y, 0, out, lowest, highest);
    }

    // gains receives level / light along row y, in single precision as the
    // correction divides by the light.
    void gains(int y, float level, float* gains, double& lowest, double& highest) const
    {
        along<true>(y, level, gains, lowest, highest);
    }

private:
    // The light along row y, kept at or above lowest_ and rounded to single
    // precision, into out (or level over it, for gains); lowest and highest
    // receive its extremes before that rounding. Two doubles at a time.
    template <bool kGains> void along(int y, float level, float* out, double& lowest, double& highest) const
    {
        const SurfaceRows::Terms t = surface_.terms(y);
        const int cols = surface_.cols();
        double low = 1e300, high = 0;
        const auto one = [&](int x, double value) {
            const double l = std::max(value, lowest_);
            out[x] = kGains ? level / float(l) : float(l);
            low = std::min(low, l);
            high = std::max(high, l);
        };
        if (t.direct) {
            for (int x = 0; x < cols; ++x)
                one(x, surface_.directAt(t, x));
        } else {
            constexpr int kLanes = SurfaceRows::kLanes;
            const double* squares = surface_.squares();
            double lanes[kLanes];
            std::copy_n(t.lanes, kLanes, lanes);
            int x = 0;
#if CV_SIMD128_64F
            const cv::v_float64x2 base = cv::v_setall_f64(t.base), ratio = cv::v_setall_f64(t.ratio);
            const cv::v_float64x2 floor = cv::v_setall_f64(lowest_);
            const cv::v_float32x4 to = cv::v_setall_f32(level);
            cv::v_float64x2 lows = cv::v_setall_f64(1e300), highs = cv::v_setall_f64(0);
            cv::v_float64x2 sequence[kLanes / 2];
            for (int k = 0; k < kLanes / 2; ++k)
                sequence[k] = cv::v_load(lanes + 2 * k);
            for (; x + kLanes <= cols; x += kLanes) {
                for (int k = 0; k < kLanes / 2; k += 2) {
                    const cv::v_float64x2 a =
                        cv::v_max(base * sequence[k] * cv::v_load(squares + x + 2 * k), floor);
                    const cv::v_float64x2 b =
                        cv::v_max(base * sequence[k + 1] * cv::v_load(squares + x + 2 * k + 2), floor);
                    sequence[k] = sequence[k] * ratio;
                    sequence[k + 1] = sequence[k + 1] * ratio;
                    lows = cv::v_min(lows, cv::v_min(a, b));
                    highs = cv::v_max(highs, cv::v_max(a, b));
                    const cv::v_float32x4 light = cv::v_cvt_f32(a, b);
                    cv::v_store(out + x + 2 * k, kGains ? to / light : light);
                }
            }
            for (int k = 0; k < kLanes / 2; ++k)
                cv::v_store(lanes + 2 * k, sequence[k]);
            double extremes[2];
            cv::v_store(extremes, lows);
            low = std::min({low, extremes[0], extremes[1]});
            cv::v_store(extremes, highs);
            high = std::max({high, extremes[0], extremes[1]});
#endif
            // The rest, each lane's sequence where the vectors left it.
            for (; x + kLanes <= cols; x += kLanes)
                for (int j = 0; j < kLanes; ++j) {
                    one(x + j, t.base * lanes[j] * squares[x + j]);
                    lanes[j] *= t.ratio;
                }
            for (int j = 0; x < cols; ++x, ++j)
                one(x, t.base * lanes[j] * squares[x]);
        }
        lowest = low;
        highest = high;
    }

    SurfaceRows surface_;
    double lowest_;
};

// Where a row's light comes from: a frame of it, or computed as it is needed
// (then with its extremes).
struct LightSource {
    const cv::Mat* frame = nullptr;
    const LightRows* rows = nullptr;

    // The light of row y; buffer (cols floats, a thread's own) holds a
    // computed one.
    const float* row(int y, std::vector<float>& buffer, double& lowest, double& highest) const
    {
        if (frame != nullptr)
            return frame->ptr<float>(y);
        rows->row(y, buffer.data(), lowest, highest);
        return buffer.data();
    }

    // gains receives level / light along row y.
    void gains(int y, float level, float* gains, double& lowest, double& highest) const
    {
        if (rows != nullptr) {
            rows->gains(y, level, gains, lowest, highest);
            return;
        }
        const float* light = frame->ptr<float>(y);
        for (int x = 0; x < frame->cols; ++x)
            gains[x] = level / light[x];
    }
};

// The factor, at most 1, on every gain level / light that drives at most
// kNewClipFraction of the samples below white to it, read on a lattice of
// about kClipSamples pixels: a sample v clips once dark + (v - dark) x gain x
// factor rounds to white.
template <typename T>
double clipSafeScale(const cv::Mat& image, const LightSource& light, double dark, double level)
{
    const double white = rangeOf(image.depth());
    const double clips = white - 0.5 - dark;
    const T top = T(white);
    const int channels = image.channels();
    const int step = std::max(1, int(std::sqrt(double(image.total()) / kClipSamples)));
    const int rows = (image.rows - step / 2 + step - 1) / step;
    // Each lattice row's thresholds apart, on the thread pool: the k-th
    // smallest of them all is the same however they were gathered.
    std::vector<std::vector<double>> thresholds(size_t(std::max(rows, 0)));
    std::vector<std::size_t> below(thresholds.size(), 0);
    parallelFor(
        rows, std::int64_t(image.total()) * channels / (std::int64_t(step) * step), [&](int begin, int end) {
            std::vector<float> buffer(size_t(image.cols));
            for (int r = begin; r < end; ++r) {
                const int y = step / 2 + r * step;
                const T* row = image.ptr<T>(y);
                double lowest = 0, highest = 0;
                const float* l = light.row(y, buffer, lowest, highest);
                std::vector<double>& out = thresholds[size_t(r)];
                std::size_t count = 0;
                for (int x = step / 2; x < image.cols; x += step) {
                    const T* pixel = row + x * channels;
                    T brightest = pixel[0];
                    for (int c = 0; c < channels; ++c) {
                        brightest = std::max(brightest, pixel[c]);
                        if constexpr (std::is_integral_v<T>)
                            count += pixel[c] < top;
                        else
                            count += double(pixel[c]) < white;
                    }
                    // Far enough below what clips that no channel can reach it
                    // at the pixel's gain: no division.
                    const double most = (double(brightest) - dark) * level, limit = clips * double(l[x]);
                    if (!(most > limit - std::abs(limit) * 1e-12))
                        continue;
                    const double gain = level / l[x];
                    for (int c = 0; c < channels; ++c) {
                        const double v = double(row[x * channels + c]);
                        if (v >= white)
                            continue;
                        // (v - dark) x gain above what clips is the same test as
                        // their quotient below 1, which is then taken only for
                        // the few that pass it.
                        const double lifted = (v - dark) * gain;
                        if (v > dark && clips < lifted) {
                            const double at = clips / lifted;
                            if (at < 1)
                                out.push_back(at);
                        }
                    }
                }
                below[size_t(r)] = count;
            }
        });
    std::size_t total = 0, found = 0;
    for (size_t r = 0; r < thresholds.size(); ++r) {
        total += below[r];
        found += thresholds[r].size();
    }
    const auto allowed = std::size_t(kNewClipFraction * double(total));
    if (found <= allowed)
        return 1;
    std::vector<double> all;
    all.reserve(found);
    for (const std::vector<double>& row : thresholds)
        all.insert(all.end(), row.begin(), row.end());
    std::nth_element(all.begin(), all.begin() + std::ptrdiff_t(allowed), all.end());
    return all[allowed];
}

// The light fitted to a frame: the surface, the level the light is divided
// to (before clipSafeScale) and the least light kept.
struct FittedLight {
    std::vector<double> coefficients;
    int degree = 0;
    double level = 0;
    double lowest = 0;
    double ownLevel = 0; // the surface's 90th percentile, whatever level was asked for
};

// Fits the light, filling result's dark floor, cells and spread; false when
// no cell is usable.
template <typename T>
bool fitLight(const cv::Mat& image, const SmoothBackgroundOptions& options, SmoothBackground& result,
              FittedLight& light)
{
    const Grid grid(image);
    DarkSamples<T> samples;
    const std::vector<Cell> cells = sampledCells(cellLevels<T>(image, grid, samples));
    {
        std::vector<Span<SumOf<T>>> spans;
        size_t count = 0;
        for (const std::uint32_t n : samples.counts)
            count += n;
        for (std::vector<SumOf<T>>& band : samples.bands) {
            spans.push_back({band.data(), band.size()});
            count += band.size();
        }
        if (count == 0)
            return false;
        const size_t k = percentileIndex(count, kDarkPercentile);
        std::vector<std::uint32_t> counts;
        const auto largest = std::uint32_t(image.channels() * rangeOf(image.depth()));
        result.dark = brightnessOf(samples.counts.empty() ? kthSmallest(spans, k, largest, counts)
                                                          : SumOf<T>(kthCounted(samples.counts, k)),
                                   image.channels());
    }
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
        return false;
    std::vector<double> weights;
    std::vector<double> coefficients = robustFit(fitted, logs, degree, weights, result.spread);
    // Once more on the frame flattened by the first surface.
    {
        std::vector<Cell> again;
        std::vector<double> againLogs;
        for (const Cell& cell :
             sampledCells(flattenedCellLevels<T>(image, grid, coefficients, degree, result.dark))) {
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
    const double ownLevel = std::exp(percentile(surface, kLevelPercentile));
    const double level =
        options.background >= 0 ? std::max(options.background - result.dark, usable) : ownLevel;
    result.level = level;
    light = {coefficients, degree, level, level / options.maxGain, ownLevel};
    return true;
}

// At its own level, all gains lowered alike until at most a share of the
// samples below white would be driven to it.
template <typename T>
double clipScale(const cv::Mat& image, const SmoothBackgroundOptions& options, const SmoothBackground& result,
                 const FittedLight& fitted, const LightSource& light)
{
    if (options.background < 0 && image.depth() != CV_32F)
        return clipSafeScale<T>(image, light, result.dark, fitted.level);
    return 1;
}

// The spread of the surface's light (lightSpread's, read row by row).
double surfaceSpread(const LightRows& rows, int height, int width)
{
    std::vector<float> buffer(static_cast<size_t>(width));
    int last = -1;
    return latticeSpread(height, width, [&](int y, int x) {
        if (y != last) {
            double lowest = 0, highest = 0;
            rows.row(y, buffer.data(), lowest, highest);
            last = y;
        }
        return std::log(double(buffer[size_t(x)]));
    });
}

// How much more spread the surface must be than the gradients' light for
// that light to be taken. The surface through the bright regions is the
// closer estimate wherever the scene leaves it alone (the gradients' fit
// drifts with the scene's own slow gradients, a tilt of 10 to 30 % across a
// frame); a scene of bright and dark regions that pulls the surface makes it
// three times the gradients' spread or more (a sky over a dark coat).
constexpr double kSurfacePulled = 2;

// With options.flatterLight, the light read from the frame's slow gradients
// (above the dark floor) where the surface through the bright regions is
// kSurfacePulled times as spread: then into gradients, in the frame's units
// (its 90th percentile over the frame the surface's), at or above the least
// light kept, with the level the surface's 90th percentile (or the level
// asked for) and the gains' extremes.
bool fromGradients(const cv::Mat& image, const SmoothBackgroundOptions& options,
                   const SmoothBackground& result, const LightRows& rows, FittedLight& fitted,
                   cv::Mat& gradients, double& lowGain, double& highGain)
{
    if (!options.flatterLight)
        return false;
    const std::optional<GradientFit> fit = fitGradientLight(image, result.dark);
    if (!fit || !(kSurfacePulled * lightSpread(*fit) < surfaceSpread(rows, image.rows, image.cols)))
        return false;
    gradients = gradientLightFrame(*fit);
    // The gradients give the light's shape, not its level: brought to the
    // surface's, so that a level asked for means what it means for the surface.
    const int step = std::max(1, int(std::sqrt(double(gradients.total()) / kClipSamples)));
    std::vector<float> lattice;
    for (int y = step / 2; y < gradients.rows; y += step)
        for (int x = step / 2; x < gradients.cols; x += step)
            lattice.push_back(gradients.at<float>(y, x));
    const auto upper = lattice.begin() + std::ptrdiff_t(kLevelPercentile * double(lattice.size() - 1));
    std::nth_element(lattice.begin(), upper, lattice.end());
    gradients *= fitted.ownLevel / double(*upper);
    if (options.background < 0)
        fitted.level = fitted.ownLevel;
    fitted.lowest = fitted.level / options.maxGain;
    cv::max(gradients, fitted.lowest, gradients);
    double low = 0, high = 0;
    cv::minMaxLoc(gradients, &low, &high);
    lowGain = fitted.level / high;
    highGain = fitted.level / low;
    return true;
}

// The light a frame is corrected by: the surface fitted to it and, with
// options.flatterLight, the gradients' light where that is flatter (then in
// gradients, with the gains' extremes).
struct ChosenLight {
    FittedLight fitted;
    std::optional<LightRows> rows;
    cv::Mat gradients;
    double lowGain = 1, highGain = 1;
};

// Fills result's dark floor, cells, spread and fromGradients; false when no
// cell is usable.
template <typename T>
bool chooseLight(const cv::Mat& image, const SmoothBackgroundOptions& options, SmoothBackground& result,
                 ChosenLight& light)
{
    if (!fitLight<T>(image, options, result, light.fitted))
        return false;
    light.rows.emplace(light.fitted.coefficients, light.fitted.degree, image.cols, image.rows,
                       light.fitted.lowest);
    result.fromGradients = fromGradients(image, options, result, *light.rows, light.fitted, light.gradients,
                                         light.lowGain, light.highGain);
    return true;
}

template <typename T> SmoothBackground estimate(const cv::Mat& image, const SmoothBackgroundOptions& options)
{
    SmoothBackground result;
    ChosenLight chosen;
    if (!chooseLight<T>(image, options, result, chosen))
        return result;
    cv::Mat light = chosen.gradients;
    if (!result.fromGradients) {
        // The light at every pixel, row by row on the thread pool; each
        // row's lowest and highest light kept apart and taken together
        // after, so that the result does not depend on the threads.
        light.create(image.size(), CV_32F);
        std::vector<double> rowLow(size_t(image.rows)), rowHigh(size_t(image.rows));
        parallelFor(image.rows, std::int64_t(image.total()) * 2, [&](int begin, int end) {
            for (int y = begin; y < end; ++y)
                chosen.rows->row(y, light.ptr<float>(y), rowLow[size_t(y)], rowHigh[size_t(y)]);
        });
        // The gains level / light, at their extremes where the light is.
        chosen.lowGain = chosen.fitted.level / *std::max_element(rowHigh.begin(), rowHigh.end());
        chosen.highGain = chosen.fitted.level / *std::min_element(rowLow.begin(), rowLow.end());
    }
    const double scale = clipScale<T>(image, options, result, chosen.fitted, LightSource{&light, nullptr});
    result.level = chosen.fitted.level * scale;
    result.light = light;
    result.lowGain = chosen.lowGain * scale;
    result.highGain = chosen.highGain * scale;
    return result;
}

#if CV_SIMD128
// Sixteen samples of one channel of 8 bits, each with its pixel's gain.
CV_ALWAYS_INLINE cv::v_uint8x16 corrected(const cv::v_uint8x16& samples, const float* gains,
                                          const cv::v_float32x4& floor)
{
    cv::v_uint16x8 low, high;
    cv::v_expand(samples, low, high);
    cv::v_uint32x4 quarters[4];
    cv::v_expand(low, quarters[0], quarters[1]);
    cv::v_expand(high, quarters[2], quarters[3]);
    cv::v_int32x4 rounded[4];
    for (int q = 0; q < 4; ++q) {
        const cv::v_float32x4 value = cv::v_cvt_f32(cv::v_reinterpret_as_s32(quarters[q]));
        rounded[q] = cv::v_round(floor + (value - floor) * cv::v_load(gains + 4 * q));
    }
    return cv::v_pack_u(cv::v_pack(rounded[0], rounded[1]), cv::v_pack(rounded[2], rounded[3]));
}

// Eight samples of one channel of 16 bits.
CV_ALWAYS_INLINE cv::v_uint16x8 corrected(const cv::v_uint16x8& samples, const float* gains,
                                          const cv::v_float32x4& floor)
{
    cv::v_uint32x4 halves[2];
    cv::v_expand(samples, halves[0], halves[1]);
    cv::v_int32x4 rounded[2];
    for (int h = 0; h < 2; ++h) {
        const cv::v_float32x4 value = cv::v_cvt_f32(cv::v_reinterpret_as_s32(halves[h]));
        rounded[h] = cv::v_round(floor + (value - floor) * cv::v_load(gains + 4 * h));
    }
    return cv::v_pack_u(rounded[0], rounded[1]);
}
#endif

// dark + (sample - dark) x gain for each of count samples of 8 or 16 bits,
// rounded to nearest even and saturated as cv::saturate_cast does, a vector
// at a time.
template <typename T> void correctSamples(T* samples, const float* gains, int count, float dark)
{
    int i = 0;
#if CV_SIMD128
    using Vector = std::conditional_t<std::is_same_v<T, std::uint8_t>, cv::v_uint8x16, cv::v_uint16x8>;
    constexpr int kStep = Vector::nlanes;
    const cv::v_float32x4 floor = cv::v_setall_f32(dark);
    for (; i + kStep <= count; i += kStep)
        cv::v_store(samples + i, corrected(cv::v_load(samples + i), gains + i, floor));
#endif
    for (; i < count; ++i)
        samples[i] = cv::saturate_cast<T>(dark + (float(samples[i]) - dark) * gains[i]);
}

// correctSamples for the three channels of count pixels, each pixel's gain
// on all three; the pixels left over in done's count are the caller's.
template <typename T> int correctColourPixels(T* pixels, const float* gains, int count, float dark)
{
    int x = 0;
#if CV_SIMD128
    if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>) {
        using Vector = std::conditional_t<std::is_same_v<T, std::uint8_t>, cv::v_uint8x16, cv::v_uint16x8>;
        constexpr int kStep = Vector::nlanes;
        const cv::v_float32x4 floor = cv::v_setall_f32(dark);
        for (; x + kStep <= count; x += kStep) {
            Vector b, g, r;
            cv::v_load_deinterleave(pixels + 3 * x, b, g, r);
            cv::v_store_interleave(pixels + 3 * x, corrected(b, gains + x, floor),
                                   corrected(g, gains + x, floor), corrected(r, gains + x, floor));
        }
    }
#endif
    (void)pixels, (void)gains, (void)count, (void)dark;
    return x;
}

void correctSamples(float* samples, const float* gains, int count, float dark)
{
    for (int i = 0; i < count; ++i)
        samples[i] = dark + (samples[i] - dark) * gains[i];
}

// Divides the frame by its light, to level; computed rows of light leave
// their extremes in rowLow and rowHigh.
template <typename T>
void apply(cv::Mat& image, const LightSource& source, double darkFloor, double toLevel,
           std::vector<double>& rowLow, std::vector<double>& rowHigh)
{
    const int channels = image.channels();
    const float dark = float(darkFloor);
    const float level = float(toLevel);
    rowLow.assign(size_t(image.rows), 0);
    rowHigh.assign(size_t(image.rows), 0);
    parallelFor(image.rows, std::int64_t(image.total()) * channels * 2, [&](int begin, int end) {
        // Each row's gains level / light, one a pixel and then one a sample.
        std::vector<float> pixelGains(size_t(image.cols)), sampleGains(size_t(image.cols) * 3);
        for (int y = begin; y < end; ++y) {
            float* gains = pixelGains.data();
            source.gains(y, level, gains, rowLow[size_t(y)], rowHigh[size_t(y)]);
            T* row = image.ptr<T>(y);
            if (channels == 3) {
                // The pixels a vector at a time, each channel apart; the
                // rest through a gain for each of their samples.
                const int done = correctColourPixels(row, gains, image.cols, dark);
                float* out = sampleGains.data();
                for (int x = done; x < image.cols; ++x)
                    out[3 * (x - done)] = out[3 * (x - done) + 1] = out[3 * (x - done) + 2] = gains[x];
                correctSamples(row + 3 * done, out, 3 * (image.cols - done), dark);
            } else {
                correctSamples(row, gains, image.cols, dark);
            }
        }
    });
}

template <typename T> SmoothBackground correct(cv::Mat& image, const SmoothBackgroundOptions& options)
{
    std::vector<double> rowLow, rowHigh;
    if (options.keepLight) {
        const SmoothBackground result = estimate<T>(image, options);
        if (!result.light.empty())
            apply<T>(image, LightSource{&result.light, nullptr}, result.dark, result.level, rowLow, rowHigh);
        return result;
    }
    // The light computed a row at a time as it is needed, never a frame of
    // it: the same light, the same gains and the same result.
    SmoothBackground result;
    ChosenLight chosen;
    if (!chooseLight<T>(image, options, result, chosen))
        return result;
    const LightSource source =
        result.fromGradients ? LightSource{&chosen.gradients, nullptr} : LightSource{nullptr, &*chosen.rows};
    const double scale = clipScale<T>(image, options, result, chosen.fitted, source);
    result.level = chosen.fitted.level * scale;
    apply<T>(image, source, result.dark, result.level, rowLow, rowHigh);
    if (!result.fromGradients) {
        chosen.lowGain = chosen.fitted.level / *std::max_element(rowHigh.begin(), rowHigh.end());
        chosen.highGain = chosen.fitted.level / *std::min_element(rowLow.begin(), rowLow.end());
    }
    result.lowGain = chosen.lowGain * scale;
    result.highGain = chosen.highGain * scale;
    return result;
}

} // namespace

// Leaves the image unchanged. Callers must bring one or three channels and sides of at least 16
// pixels, or the assertions throw.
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
    CV_Assert(image.channels() == 1 || image.channels() == 3);
    CV_Assert(image.cols >= 16 && image.rows >= 16);
    switch (image.depth()) {
    case CV_8U: return correct<std::uint8_t>(image, options);
    case CV_16U: return correct<std::uint16_t>(image, options);
    case CV_32F: return correct<float>(image, options);
    default: CV_Error(cv::Error::StsUnsupportedFormat, "8-bit, 16-bit or float frames only");
    }
}

Report smoothBackgroundFrame(OperationFrame& frame, const OptionValues& values)
{
    cv::Mat& image = frame.image;
    if (image.cols < 16 || image.rows < 16)
        return Report::failed("smaller than 16 × 16: too small for the surface background correction");
    SmoothBackgroundOptions options;
    options.keepLight = false;
    options.flatterLight = true;
    const Value& background = values.at("background");
    if (background.isWhole())
        options.background = double(background.whole()) * rangeOf(image.depth()) / 255.0;
    const SmoothBackground result = correctSmoothBackground(image, options);
    if (result.cellsUsed == 0)
        return Report::failed("the frame is dark throughout: there is no background to correct");
    Report report;
    report.set("gain_range", std::vector<Value>{result.lowGain, result.highGain});
    report.set("dark", result.dark);
    report.set("level", result.dark + result.level);
    report.set("cells", result.cellsUsed);
    report.set("light", result.fromGradients ? "gradients" : "bright regions");
    char text[160];
    std::snprintf(
        text, sizeof text, "background flattened to a smooth surface through the %s: gains %.2f to %.2f",
        result.fromGradients ? "frame's slow gradients" : "bright regions", result.lowGain, result.highGain);
    report.summary = text;
    return report;
}

} // namespace kest
