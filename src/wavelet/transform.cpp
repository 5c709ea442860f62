// The multi-level LeGall 5/3 lifting transform and its inverse, in place, in
// single precision.
//
// Rows are contiguous, so the row passes run the one-dimensional steps on a
// copy of each row. A column pass that walked one column at a time would touch
// a new cache line for every sample; it works instead on strips of adjacent
// columns copied into a small buffer, sweeping each lifting step across the
// strip's row of columns at once. Every coefficient still comes from the same
// operands through the same operations in the same order, so the result is
// bit for bit that of a column-at-a-time pass.
//
// Rows, and strips of columns, are independent of each other: each pass runs
// them on OpenCV's pool, every piece with buffers of its own, and gives the
// same coefficients whatever the number of threads.
#include <algorithm>
#include <vector>

#include "frame/parallel.hpp"
#include "wavelet/wavelet.hpp"

namespace kest {

namespace {

constexpr float kScale = kLiftingScale;
// The lifting terms (a + b) / 2 and (a + b) / 4 are written as products by
// 0.5f and 0.25f: scaling by a power of two rounds exactly like the quotient.

// Columns per strip: 256 bytes of every row, since reaching a row (a page
// away from the last one in large frames) costs more than reading its cache
// lines; the strip of a 2000-row frame (500 KB) still fits a core's L2 cache.
// 16, 32 and 128 columns measured slower.
constexpr int kStripColumns = 64;

std::vector<float*> rowTable(cv::Mat& image)
{
    std::vector<float*> rows(image.rows);
    for (int r = 0; r < image.rows; ++r)
        rows[r] = image.ptr<float>(r);
    return rows;
}

// A level's rows; the finest one's may come from a source or go to a sink.
template <typename Step>
void rowPass(float* const* rows, int width, int height, Step step, const RowSource* source = nullptr,
             const RowSink* sink = nullptr)
{
    parallelFor(height, static_cast<int64_t>(width) * height, [&](int begin, int end) {
        std::vector<float> buffer(width);
        std::vector<float> restored(sink ? width : 0);
        for (int r = begin; r < end; ++r) {
            if (source)
                (*source)(r, buffer.data());
            else
                std::copy(rows[r], rows[r] + width, buffer.data());
            float* out = sink ? restored.data() : rows[r];
            step(buffer.data(), out, width);
            if (sink)
                (*sink)(r, out);
        }
    });
}

// forwardStep down the columns c0 .. c0 + count of the region's first height
// rows. strip holds height rows of kStripColumns floats: approximations in its
// first half, predicted details in its second. Full strips have a constant
// width, which the compiler unrolls.
template <int kFixedCount>
void forwardStrip(float* const* rows, int c0, int variableCount, int height, float* __restrict strip)
{
    const int count = kFixedCount ? kFixedCount : variableCount;
    const int n = height / 2;
    float* const details = strip + static_cast<size_t>(n) * kStripColumns;
    for (int i = 0; i < n; ++i) {
        const float* __restrict even = rows[2 * i] + c0;
        const float* __restrict odd = rows[2 * i + 1] + c0;
        // The last detail is predicted from the last two approximations.
        const float* __restrict left = i < n - 1 ? even : rows[2 * i - 2] + c0;
        const float* __restrict right = i < n - 1 ? rows[2 * i + 2] + c0 : even;
        float* __restrict s = strip + static_cast<size_t>(i) * kStripColumns;
        float* __restrict d = details + static_cast<size_t>(i) * kStripColumns;
        for (int k = 0; k < count; ++k) {
            s[k] = even[k];
            d[k] = odd[k] - (left[k] + right[k]) * 0.5f;
        }
    }
    // Every sample of the strip has been read: the results may overwrite them.
    for (int i = 0; i < n; ++i) {
        // The first approximation is updated from the first two details.
        const float* __restrict dl = details + static_cast<size_t>(i == 0 ? 0 : i - 1) * kStripColumns;
        const float* __restrict dr = details + static_cast<size_t>(i == 0 ? 1 : i) * kStripColumns;
        const float* __restrict s = strip + static_cast<size_t>(i) * kStripColumns;
        float* __restrict out = rows[i] + c0;
        for (int k = 0; k < count; ++k)
            out[k] = (s[k] + (dl[k] + dr[k]) * 0.25f) * kScale;
    }
    for (int i = 0; i < n; ++i) {
        const float* __restrict d = details + static_cast<size_t>(i) * kStripColumns;
        float* __restrict out = rows[n + i] + c0;
        for (int k = 0; k < count; ++k)
            out[k] = d[k] / kScale;
    }
}

// inverseStep up the columns c0 .. c0 + count. strip receives the unscaled
// details in its second half and the restored approximations in its first.
template <int kFixedCount>
void inverseStrip(float* const* rows, int c0, int variableCount, int height, float* __restrict strip)
{
    const int count = kFixedCount ? kFixedCount : variableCount;
    const int n = height / 2;
    float* const details = strip + static_cast<size_t>(n) * kStripColumns;
    for (int i = 0; i < n; ++i) {
        const float* __restrict in = rows[n + i] + c0;
        float* __restrict d = details + static_cast<size_t>(i) * kStripColumns;
        for (int k = 0; k < count; ++k)
            d[k] = in[k] * kScale;
    }
    for (int i = 0; i < n; ++i) {
        const float* __restrict dl = details + static_cast<size_t>(i == 0 ? 0 : i - 1) * kStripColumns;
        const float* __restrict dr = details + static_cast<size_t>(i == 0 ? 1 : i) * kStripColumns;
        const float* __restrict in = rows[i] + c0;
        float* __restrict s = strip + static_cast<size_t>(i) * kStripColumns;
        for (int k = 0; k < count; ++k) {
            const float unscaled = in[k] / kScale;
            s[k] = unscaled - (dl[k] + dr[k]) * 0.25f;
        }
    }
    for (int i = 0; i < n; ++i) {
        const float* __restrict s = strip + static_cast<size_t>(i) * kStripColumns;
        const float* __restrict left = i < n - 1 ? s : s - kStripColumns;
        const float* __restrict right = i < n - 1 ? s + kStripColumns : s;
        const float* __restrict d = details + static_cast<size_t>(i) * kStripColumns;
        float* __restrict even = rows[2 * i] + c0;
        float* __restrict odd = rows[2 * i + 1] + c0;
        for (int k = 0; k < count; ++k) {
            even[k] = s[k];
            odd[k] = d[k] + (left[k] + right[k]) * 0.5f;
        }
    }
}

// Full strips of kStripColumns, then the narrower last one.
template <typename FullStrip, typename LastStrip>
void columnPass(float* const* rows, int width, int height, FullStrip fullStrip, LastStrip lastStrip)
{
    const int strips = (width + kStripColumns - 1) / kStripColumns;
    parallelFor(strips, static_cast<int64_t>(width) * height, [&](int begin, int end) {
        std::vector<float> strip(static_cast<size_t>(height) * kStripColumns);
        for (int k = begin; k < end; ++k) {
            const int c0 = k * kStripColumns;
            if (c0 + kStripColumns <= width)
                fullStrip(rows, c0, kStripColumns, height, strip.data());
            else
                lastStrip(rows, c0, width - c0, height, strip.data());
        }
    });
}

} // namespace

bool isTransformableSize(int width, int height, int levels)
{
    // A side must be at least 2^(levels + 1), and sides are ints.
    if (levels < 1 || levels > 29)
        return false;
    const int side = 1 << levels;
    return width % side == 0 && height % side == 0 && width > side && height > side;
}

bool isTransformable(const cv::Mat& image, int levels)
{
    return image.dims == 2 && image.type() == CV_32FC1 && isTransformableSize(image.cols, image.rows, levels);
}

void forwardStep(const float* __restrict x, float* __restrict out, int length)
{
    const int n = length / 2;
    float* __restrict s = out;
    float* __restrict d = out + n;
    for (int i = 0; i < n; ++i)
        s[i] = x[2 * i];
    for (int i = 0; i < n - 1; ++i)
        d[i] = x[2 * i + 1] - (x[2 * i] + x[2 * i + 2]) * 0.5f;
    d[n - 1] = x[2 * n - 1] - (x[2 * n - 4] + x[2 * n - 2]) * 0.5f;
    // The update reads the details before they are scaled.
    s[0] = (s[0] + (d[0] + d[1]) * 0.25f) * kScale;
    for (int i = 1; i < n; ++i)
        s[i] = (s[i] + (d[i - 1] + d[i]) * 0.25f) * kScale;
    for (int i = 0; i < n; ++i)
        d[i] = d[i] / kScale;
}

void inverseStep(const float* __restrict coefficients, float* __restrict x, int length)
{
    const int n = length / 2;
    const float* __restrict s = coefficients;
    const float* __restrict d = coefficients + n;
    // Approximations go to the even samples first; the odd ones are then
    // predicted from their restored neighbours.
    x[0] = s[0] / kScale - (d[0] * kScale + d[1] * kScale) * 0.25f;
    for (int i = 1; i < n; ++i)
        x[2 * i] = s[i] / kScale - (d[i - 1] * kScale + d[i] * kScale) * 0.25f;
    for (int i = 0; i < n - 1; ++i)
        x[2 * i + 1] = d[i] * kScale + (x[2 * i] + x[2 * i + 2]) * 0.5f;
    x[2 * n - 1] = d[n - 1] * kScale + (x[2 * n - 4] + x[2 * n - 2]) * 0.5f;
}

void forwardTransform(cv::Mat& image, int levels, const RowSource& source)
{
    if (!isTransformable(image, levels))
        return;
    const std::vector<float*> rows = rowTable(image);
    for (int level = 0, width = image.cols, height = image.rows; level < levels;
         ++level, width /= 2, height /= 2) {
        rowPass(rows.data(), width, height, forwardStep, level == 0 && source ? &source : nullptr);
        columnPass(rows.data(), width, height, forwardStrip<kStripColumns>, forwardStrip<0>);
    }
}

void inverseTransform(cv::Mat& image, int levels, const RowSink& sink)
{
    if (!isTransformable(image, levels))
        return;
    const std::vector<float*> rows = rowTable(image);
    for (int level = 0, width = image.cols >> (levels - 1), height = image.rows >> (levels - 1);
         level < levels; ++level, width *= 2, height *= 2) {
        columnPass(rows.data(), width, height, inverseStrip<kStripColumns>, inverseStrip<0>);
        rowPass(rows.data(), width, height, inverseStep, nullptr,
                level == levels - 1 && sink ? &sink : nullptr);
    }
}

} // namespace kest
