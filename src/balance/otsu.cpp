// The iterated Otsu threshold and the grey statistics it leaves behind.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

#include "balance/balance.hpp"
#include "frame/parallel.hpp"

namespace kest {

namespace {

using Histogram = std::array<std::int64_t, 256>;

// Four interleaved histograms break the store-to-load chain when neighbouring
// pixels share a level, as they do in the flat parts of an image. Their
// 32-bit counters are emptied into the total before they could overflow.
void addRows(const cv::Mat& grey, int first, int end, Histogram& histogram)
{
    std::array<std::array<std::uint32_t, 256>, 4> partial{};
    const auto flush = [&] {
        for (int level = 0; level < 256; ++level) {
            histogram[level] +=
                std::int64_t{partial[0][level]} + partial[1][level] + partial[2][level] + partial[3][level];
            partial[0][level] = partial[1][level] = partial[2][level] = partial[3][level] = 0;
        }
    };
    const int cols = grey.cols;
    const std::int64_t rowsPerFlush = std::max<std::int64_t>(1, UINT32_MAX / std::max(cols, 1));
    for (int y = first; y < end; ++y) {
        const unsigned char* row = grey.ptr<unsigned char>(y);
        int x = 0;
        for (; x + 4 <= cols; x += 4) {
            ++partial[0][row[x]];
            ++partial[1][row[x + 1]];
            ++partial[2][row[x + 2]];
            ++partial[3][row[x + 3]];
        }
        for (; x < cols; ++x)
            ++partial[0][row[x]];
        if ((y - first + 1) % rowsPerFlush == 0)
            flush();
    }
    flush();
}

// Pieces of rows counted on the pool, their counts added up: whole numbers,
// the same in any order.
Histogram buildHistogram(const cv::Mat& grey)
{
    Histogram histogram{};
    std::mutex adding;
    parallelFor(grey.rows, static_cast<std::int64_t>(grey.cols) * grey.rows, [&](int first, int end) {
        Histogram piece{};
        addRows(grey, first, end, piece);
        const std::lock_guard<std::mutex> lock(adding);
        for (int level = 0; level < 256; ++level)
            histogram[level] += piece[level];
    });
    return histogram;
}

// The count and the sum of level x count over the levels lo to maxLevel; an
// empty range when lo > maxLevel.
struct RangeTotals {
    std::int64_t count;
    double sum;
};

RangeTotals rangeTotals(const Histogram& histogram, int lo, int maxLevel)
{
    RangeTotals totals{0, 0};
    for (int level = lo; level <= maxLevel; ++level) {
        totals.count += histogram[level];
        totals.sum += static_cast<double>(level) * static_cast<double>(histogram[level]);
    }
    return totals;
}

struct Split {
    int level;
    double lowMean;
    double highMean;
};

// One pass: the split of the levels lo to maxLevel with the largest
// between-class criterion, the lowest level on ties; nothing when no level
// below maxLevel holds a pixel.
std::optional<Split> bestSplit(const Histogram& histogram, int lo, int maxLevel)
{
    const RangeTotals range = rangeTotals(histogram, lo, maxLevel);
    std::optional<Split> best;
    double bestCriterion = -1;
    std::int64_t lowCount = 0;
    double lowSum = 0;
    for (int level = lo; level < maxLevel; ++level) {
        lowCount += histogram[level];
        if (lowCount == 0)
            continue;
        lowSum += static_cast<double>(level) * static_cast<double>(histogram[level]);
        const double lowMean = lowSum / static_cast<double>(lowCount);
        const double highMean = (range.sum - lowSum) / static_cast<double>(range.count - lowCount);
        const double difference = lowMean - highMean;
        const double criterion =
            ((static_cast<double>(lowCount) * static_cast<double>(range.count - lowCount)) * difference) *
            difference;
        // Strictly greater: a tie keeps the lowest level.
        if (criterion > bestCriterion) {
            bestCriterion = criterion;
            best = Split{level, lowMean, highMean};
        }
    }
    return best;
}

} // namespace

int otsuThreshold(const cv::Mat& grey, int passes, OtsuStats& stats)
{
    CV_Assert(grey.empty() || grey.type() == CV_8UC1);
    const Histogram histogram = buildHistogram(grey);

    int minLevel = 255;
    int maxLevel = 0;
    for (int level = 0; level < 256; ++level) {
        if (histogram[level] == 0)
            continue;
        minLevel = level < minLevel ? level : minLevel;
        maxLevel = level;
    }

    const RangeTotals whole = rangeTotals(histogram, minLevel, maxLevel);
    // An image without pixels gives 0 / 0, not a number, as its mean.
    stats.mean = static_cast<float>(whole.sum / static_cast<double>(whole.count));

    int threshold = 1;
    if (passes < 1)
        return threshold;
    // Each pass after the first starts at the previous threshold, which it
    // includes.
    for (int lo = minLevel, pass = 0; pass < passes; ++pass, lo = threshold) {
        if (const std::optional<Split> split = bestSplit(histogram, lo, maxLevel)) {
            threshold = split->level;
            stats.lowMean = static_cast<float>(split->lowMean);
            stats.highMean = static_cast<float>(split->highMean);
        }
    }
    return threshold;
}

int saturationLevel(float lowMean, int threshold)
{
    const float product = lowMean * static_cast<float>(threshold);
    const float root = std::sqrt(product);
    const double rounded = static_cast<double>(root) + 0.5;
    if (!(rounded >= 0.0))
        return 0;
    return rounded < 256.0 ? static_cast<int>(rounded) : 256;
}

} // namespace kest
