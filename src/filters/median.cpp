// The switching median filter with growing windows, and its frame fill.
//
// Only a window's minimum and maximum decide whether a pixel is an extreme.
// Sixteen pixels at a time are settled in their 3 x 3 windows by sorting
// networks; the few that no 3 x 3 window decides look at the larger windows
// one by one, and only when the largest one's extremes (an erosion and a
// dilation of the unfiltered image, a band of rows at a time) leave room for
// a value between them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <opencv2/imgproc.hpp>

#include "filters/filters.hpp"
#include "frame/levels.hpp"
#include "frame/parallel.hpp"

namespace kest {

namespace {

// Half the side of the largest window (9 x 9), and so the width of the frame
// that no window fits around.
constexpr int kFrame = 4;
constexpr int kLargestWindow = (2 * kFrame + 1) * (2 * kFrame + 1);
// Rows filtered per band: bounds the scratch images at a few rows of the image
// while keeping the kFrame extra rows above and below each band cheap. Bands
// are filtered on the pool, each with extremes of its own; narrower ones give
// every thread a share of small images. A band's results do not depend on
// where it starts.
constexpr int kBandRows = 64;
constexpr int kNarrowestBand = 16;

// The extremes of the largest window around every pixel of a band. Rows
// within kFrame of the band's edges come out wrong, and columns within kFrame
// of the image's, but no filtered pixel reads them.
struct WindowExtremes {
    cv::Mat minimum;
    cv::Mat maximum;
};

void computeExtremes(const cv::Mat& band, WindowExtremes& extremes)
{
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {2 * kFrame + 1, 2 * kFrame + 1});
    const cv::Point centre(-1, -1);
    cv::erode(band, extremes.minimum, square, centre, 1, cv::BORDER_REPLICATE);
    cv::dilate(band, extremes.maximum, square, centre, 1, cv::BORDER_REPLICATE);
}

// The value at position (count - 1) / 2 once sorted. A 3 x 3 window has at
// most 8 candidates: there, counting each one's rank without branches beats
// a selection that branches on every comparison of noisy values.
int lowerMedian(unsigned char* values, int count)
{
    const int position = (count - 1) / 2;
    if (count <= 8) {
        for (int i = 0; i < count; ++i) {
            int below = 0;
            int belowOrEqual = 0;
            for (int j = 0; j < count; ++j) {
                below += values[j] < values[i];
                belowOrEqual += values[j] <= values[i];
            }
            if (below <= position && position < belowOrEqual)
                return values[i];
        }
    }
    std::nth_element(values, values + position, values + count);
    return values[position];
}

// The new value of a pixel g that is the minimum low or the maximum high of its
// window of half side kHalf, decided by the window's values strictly between
// low and high; -1 when there are none. The centre is g, so never one of them.
// A fixed half side lets the compiler unroll the window.
template <int kHalf> int decideByCandidates(const cv::Mat& source, int y, int x, int low, int high, int g)
{
    unsigned char candidates[kLargestWindow];
    int count = 0;
    int smallest = high;
    int largest = low;
    // Without branches: on noise, whether a value lies inside is a coin toss.
    for (int wy = y - kHalf; wy <= y + kHalf; ++wy) {
        const unsigned char* row = source.ptr(wy) + x;
        for (int wx = -kHalf; wx <= kHalf; ++wx) {
            const int value = row[wx];
            const bool inside = value > low && value < high;
            candidates[count] = static_cast<unsigned char>(value);
            count += inside;
            smallest = inside && value < smallest ? value : smallest;
            largest = inside && value > largest ? value : largest;
        }
    }
    if (count == 0)
        return -1;
    // Within 2 levels of a candidate the pixel is taken for detail, not noise.
    if (std::min(std::abs(g - smallest), std::abs(g - largest)) <= 2)
        return g;
    return lowerMedian(candidates, count);
}

int decideByCandidates(const cv::Mat& source, int y, int x, int half, int low, int high, int g)
{
    switch (half) {
    case 1: return decideByCandidates<1>(source, y, x, low, high, g);
    case 2: return decideByCandidates<2>(source, y, x, low, high, g);
    case 3: return decideByCandidates<3>(source, y, x, low, high, g);
    default: return decideByCandidates<4>(source, y, x, low, high, g);
    }
}

// The lowest and highest value of the window of half side half around (x, y).
std::pair<int, int> windowExtremes(const cv::Mat& source, int y, int x, int half)
{
    int low = 255;
    int high = 0;
    for (int wy = y - half; wy <= y + half; ++wy) {
        const unsigned char* row = source.ptr(wy);
        for (int wx = x - half; wx <= x + half; ++wx) {
            low = std::min<int>(low, row[wx]);
            high = std::max<int>(high, row[wx]);
        }
    }
    return {low, high};
}

// The filtered value of the pixel at (x, y), windows growing from 3 x 3.
unsigned char filterPixel(const cv::Mat& source, int y, int x)
{
    const int g = source.ptr(y)[x];
    for (int half = 1; half <= kFrame; ++half) {
        const auto [low, high] = windowExtremes(source, y, x, half);
        // Inside its window's range: the search stops, and no window before
        // this one had candidates, or it would have decided already.
        if (low < g && g < high)
            return static_cast<unsigned char>(g);
        // g is low or high; a value strictly between needs a gap of 2.
        if (high - low >= 2) {
            const int decided = decideByCandidates(source, y, x, half, low, high, g);
            if (decided >= 0)
                return static_cast<unsigned char>(decided);
        }
    }
    return static_cast<unsigned char>(g);
}

// Ranges grow with the window: when even the largest holds no value strictly
// between its extremes, no window has candidates and the pixel stays.
bool largestWindowHasRoom(const WindowExtremes& extremes, int bandRow, int x)
{
    return extremes.maximum.ptr(bandRow)[x] - extremes.minimum.ptr(bandRow)[x] >= 2;
}

#ifdef __SSE2__
// Sixteen neighbouring pixels of a row decided at once in their 3 x 3
// windows, which settles almost every pixel of noisy images. Each lane's nine
// values are sorted by a network of minima and maxima (Batcher's merge sort of
// sixteen with the comparators that reach past nine left out); from the
// sorted s0 .. s8, with a copies of the minimum and b of the maximum, the
// candidates are s[a] .. s[8 - b] and their lower median s[(8 + a - b) / 2].
constexpr int kLanes = 16;
constexpr int kNineSort[28][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}, {4, 5}, {6, 7},
                                  {4, 6}, {5, 7}, {5, 6}, {0, 4}, {2, 6}, {2, 4}, {1, 5},
                                  {3, 7}, {3, 5}, {1, 2}, {3, 4}, {5, 6}, {0, 8}, {4, 8},
                                  {2, 4}, {6, 8}, {3, 5}, {1, 2}, {3, 4}, {5, 6}, {7, 8}};

__m128i select(__m128i mask, __m128i chosen, __m128i other)
{
    return _mm_or_si128(_mm_and_si128(mask, chosen), _mm_andnot_si128(mask, other));
}

// Lanes where |x - y| <= 2.
__m128i withinTwo(__m128i x, __m128i y)
{
    const __m128i distance = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
    return _mm_cmpeq_epi8(_mm_subs_epu8(distance, _mm_set1_epi8(2)), _mm_setzero_si128());
}

// Writes the sixteen results from source row pointer `here` (the first
// pixel) to out, and returns the bits of the lanes whose 3 x 3 window has no
// candidates: those are written unchanged and the larger windows decide.
int filterLanes(const unsigned char* here, std::ptrdiff_t step, unsigned char* out)
{
    // A signed step: the row above is reached by a negative offset, which
    // unsigned arithmetic would only reach by wrapping around.
    __m128i s[9];
    for (int r = 0; r < 3; ++r)
        for (int d = 0; d < 3; ++d)
            s[3 * r + d] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(here + (r - 1) * step + (d - 1)));
    const __m128i g = s[4];
    for (const auto& pair : kNineSort) {
        const __m128i low = _mm_min_epu8(s[pair[0]], s[pair[1]]);
        s[pair[1]] = _mm_max_epu8(s[pair[0]], s[pair[1]]);
        s[pair[0]] = low;
    }
    __m128i a = _mm_setzero_si128();
    __m128i b = _mm_setzero_si128();
    for (const __m128i& value : s) {
        a = _mm_sub_epi8(a, _mm_cmpeq_epi8(value, s[0]));
        b = _mm_sub_epi8(b, _mm_cmpeq_epi8(value, s[8]));
    }
    const __m128i inside =
        _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(g, s[0]), _mm_cmpeq_epi8(g, s[8])), _mm_set1_epi8(-1));
    // Equal extremes count every value twice, so a + b < 9 fails there too.
    const __m128i candidates = _mm_cmplt_epi8(_mm_add_epi8(a, b), _mm_set1_epi8(9));
    const __m128i eight = _mm_set1_epi8(8);
    const __m128i last = _mm_sub_epi8(eight, b);
    const __m128i middle =
        _mm_and_si128(_mm_srli_epi16(_mm_add_epi8(eight, _mm_sub_epi8(a, b)), 1), _mm_set1_epi8(0x7f));
    __m128i smallest = _mm_setzero_si128();
    __m128i largest = _mm_setzero_si128();
    __m128i median = _mm_setzero_si128();
    for (int i = 0; i < 9; ++i) {
        const __m128i index = _mm_set1_epi8(static_cast<char>(i));
        smallest = _mm_or_si128(smallest, _mm_and_si128(_mm_cmpeq_epi8(a, index), s[i]));
        largest = _mm_or_si128(largest, _mm_and_si128(_mm_cmpeq_epi8(last, index), s[i]));
        median = _mm_or_si128(median, _mm_and_si128(_mm_cmpeq_epi8(middle, index), s[i]));
    }
    // An extreme with candidates, none of them within 2 levels: the median.
    const __m128i detail = _mm_or_si128(withinTwo(g, smallest), withinTwo(g, largest));
    const __m128i replaced = _mm_andnot_si128(_mm_or_si128(inside, detail), candidates);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), select(replaced, median, g));
    return _mm_movemask_epi8(_mm_andnot_si128(_mm_or_si128(inside, candidates), _mm_set1_epi8(-1)));
}
#endif

// Deeper samples (16-bit and float): the same rules one pixel at a time, the
// detail distance of 2 levels scaled to the depth.
template <typename Sample> class DeepFilter
{
public:
    DeepFilter(const cv::Mat& source, double detail) : source_(source), detail_(detail) {}

    Sample pixel(int y, int x) const
    {
        const Sample g = source_.ptr<Sample>(y)[x];
        for (int half = 1; half <= kFrame; ++half) {
            Sample low = g;
            Sample high = g;
            for (int wy = y - half; wy <= y + half; ++wy) {
                const Sample* row = source_.ptr<Sample>(wy);
                for (int wx = x - half; wx <= x + half; ++wx) {
                    low = std::min(low, row[wx]);
                    high = std::max(high, row[wx]);
                }
            }
            if (low < g && g < high)
                return g;
            Sample decided{};
            if (low < high && decide(y, x, half, low, high, g, decided))
                return decided;
        }
        return g;
    }

private:
    // The candidates of the window strictly between low and high decide, as
    // in decideByCandidates; false when there are none.
    bool decide(int y, int x, int half, Sample low, Sample high, Sample g, Sample& decided) const
    {
        Sample candidates[kLargestWindow];
        int count = 0;
        Sample smallest = high;
        Sample largest = low;
        for (int wy = y - half; wy <= y + half; ++wy) {
            const Sample* row = source_.ptr<Sample>(wy);
            for (int wx = x - half; wx <= x + half; ++wx) {
                const Sample value = row[wx];
                if (value > low && value < high) {
                    candidates[count++] = value;
                    smallest = std::min(smallest, value);
                    largest = std::max(largest, value);
                }
            }
        }
        if (count == 0)
            return false;
        const double gap = std::min(std::abs(static_cast<double>(g) - static_cast<double>(smallest)),
                                    std::abs(static_cast<double>(g) - static_cast<double>(largest)));
        if (gap <= detail_) {
            decided = g;
            return true;
        }
        const int position = (count - 1) / 2;
        std::nth_element(candidates, candidates + position, candidates + count);
        decided = candidates[position];
        return true;
    }

    const cv::Mat& source_;
    double detail_;
};

template <typename Sample> void filterDeep(cv::Mat& image)
{
    const cv::Mat source = image.clone();
    // Where even the largest window holds a single level, no window has
    // candidates: flat areas are passed over without growing windows.
    cv::Mat lowest, highest;
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {2 * kFrame + 1, 2 * kFrame + 1});
    cv::erode(source, lowest, square, {-1, -1}, 1, cv::BORDER_REPLICATE);
    cv::dilate(source, highest, square, {-1, -1}, 1, cv::BORDER_REPLICATE);
    const DeepFilter<Sample> filter(source, levelDistance(2, image.depth()));
    const int64_t work = static_cast<int64_t>(image.cols) * image.rows * 64;
    parallelFor(image.rows - 2 * kFrame, work, [&](int begin, int end) {
        for (int y = begin + kFrame; y < end + kFrame; ++y) {
            Sample* out = image.ptr<Sample>(y);
            const Sample* low = lowest.ptr<Sample>(y);
            const Sample* high = highest.ptr<Sample>(y);
            for (int x = kFrame; x < image.cols - kFrame; ++x)
                if (low[x] < high[x])
                    out[x] = filter.pixel(y, x);
        }
    });
}

// Rows 0-3 and H-4 to H-1 (inner columns) from rows 4 and H-5, then columns
// 0-3 and W-4 to W-1 of every row from columns 4 and W-5, in this order: on
// images of 5 to 8 pixels the later copies read what the earlier ones wrote.
template <typename Sample> void fillFrame(cv::Mat& image)
{
    const int width = image.cols;
    const int height = image.rows;
    const int innerColumns = width - 2 * kFrame;
    if (innerColumns > 0) {
        const size_t bytes = innerColumns * sizeof(Sample);
        for (int y = 0; y < kFrame; ++y)
            std::memcpy(image.ptr<Sample>(y) + kFrame, image.ptr<Sample>(kFrame) + kFrame, bytes);
        for (int y = height - kFrame; y < height; ++y)
            std::memcpy(image.ptr<Sample>(y) + kFrame, image.ptr<Sample>(height - 1 - kFrame) + kFrame,
                        bytes);
    }
    for (int y = 0; y < height; ++y) {
        Sample* row = image.ptr<Sample>(y);
        std::fill(row, row + kFrame, row[kFrame]);
        std::fill(row + width - kFrame, row + width, row[width - 1 - kFrame]);
    }
}

} // namespace

void switchingMedianFilter(cv::Mat& grey)
{
    // Below 5 rows or columns the frame fill would reach past the image.
    if (grey.channels() != 1 || !isFilterDepth(grey.depth()) || grey.rows <= kFrame || grey.cols <= kFrame)
        return;
    if (grey.depth() == CV_16U) {
        filterDeep<unsigned short>(grey);
        fillFrame<unsigned short>(grey);
        return;
    }
    if (grey.depth() == CV_32F) {
        filterDeep<float>(grey);
        fillFrame<float>(grey);
        return;
    }
    const cv::Mat source = grey.clone();
    const int width = grey.cols;
    const int height = grey.rows;
    const int inner = height - 2 * kFrame;
    const int pieces = 4 * cv::getNumThreads();
    const int bandRows = std::clamp((inner + pieces - 1) / pieces, kNarrowestBand, kBandRows);
    const int bands = (inner + bandRows - 1) / bandRows;
    // Every sample is sorted in its window: a few dozen samples' worth of
    // work each.
    const int64_t work = static_cast<int64_t>(width) * height * 32;
    parallelFor(bands, work, [&](int firstBand, int endBand) {
        WindowExtremes extremes;
        for (int band = firstBand; band < endBand; ++band) {
            const int top = kFrame + band * bandRows;
            const int bottom = std::min(top + bandRows, height - kFrame);
            computeExtremes(source.rowRange(top - kFrame, bottom + kFrame), extremes);
            for (int y = top; y < bottom; ++y) {
                const int bandRow = y - top + kFrame;
                const unsigned char* levels = source.ptr(y);
                unsigned char* out = grey.ptr(y);
                int x = kFrame;
#ifdef __SSE2__
                const unsigned char* lowest = extremes.minimum.ptr(bandRow);
                const unsigned char* highest = extremes.maximum.ptr(bandRow);
                for (; x + kLanes <= width - kFrame; x += kLanes) {
                    const __m128i range =
                        _mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(highest + x)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(lowest + x)));
                    const int noRoom = _mm_movemask_epi8(
                        _mm_cmpeq_epi8(_mm_subs_epu8(range, _mm_set1_epi8(1)), _mm_setzero_si128()));
                    // Without room in any lane's largest window, all sixteen stay.
                    if (noRoom == 0xffff)
                        continue;
                    const int undecided =
                        filterLanes(levels + x, static_cast<std::ptrdiff_t>(source.step), out + x);
                    for (int rest = undecided & ~noRoom; rest != 0; rest &= rest - 1) {
                        const int lane = x + __builtin_ctz(static_cast<unsigned>(rest));
                        out[lane] = filterPixel(source, y, lane);
                    }
                }
#endif
                for (; x < width - kFrame; ++x)
                    if (largestWindowHasRoom(extremes, bandRow, x))
                        out[x] = filterPixel(source, y, x);
            }
        }
    });
    fillFrame<unsigned char>(grey);
}

} // namespace kest
