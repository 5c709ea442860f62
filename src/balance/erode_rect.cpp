// Binary erosion with a rectangular window, in passes whose cost barely grows
// with the window: minimum doubling along each row, running counts down the
// columns.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "balance/balance.hpp"

namespace kest {

namespace {

// out[i] = min(in[i], in[i + span]) for i < count.
void pairMinimum(const unsigned char* __restrict in, unsigned char* __restrict out, size_t count, size_t span)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = std::min(in[i], in[i + span]);
}

// A pixel is kept when, in each of the windowHeight rows around it, the
// windowWidth pixels around it are all set: when the minimum of that window
// is not 0. Along a row, the minimum of a window is that of two overlapping
// windows of the largest power of two within it, which doubling builds in
// log2(windowWidth) passes that vectorize. Down the columns, each centre
// counts the consecutive rows whose window is all set, so that every source
// row is read once, in memory order, and each result row is written as soon
// as its last source row is in. The last minimum, the count and the result
// row share one pass.
template <typename Count> class RowEroder
{
public:
    RowEroder(int width, int halfWidth, int windowHeight)
        : width_(width), windowWidth_(2 * halfWidth + 1), centres_(width - windowWidth_ + 1),
          below_(windowHeight - 1), first_(width), second_(width), counts_(centres_, 0)
    {
    }

    // Counts one more source row; writes the result row when kept is given.
    void add(const unsigned char* in, unsigned char* kept)
    {
        const unsigned char* windows = in;
        if (windowWidth_ == 1 && in == kept) {
            // In place: the last pass must not read the row it writes.
            std::copy(in, in + width_, first_.data());
            windows = first_.data();
        }
        int span = 1;
        for (; 2 * span <= windowWidth_; span *= 2) {
            unsigned char* out = windows == first_.data() ? second_.data() : first_.data();
            pairMinimum(windows, out, width_ - 2 * span + 1, span);
            windows = out;
        }
        const int offset = windowWidth_ - span;
        if (kept)
            update<true>(windows, offset, counts_.data(), kept);
        else
            update<false>(windows, offset, counts_.data(), nullptr);
    }

private:
    // Counts stop at the window's height, so Count need only hold that.
    template <bool Write>
    void update(const unsigned char* __restrict windows, int offset, Count* __restrict counts,
                unsigned char* __restrict kept) const
    {
        const Count below = static_cast<Count>(below_);
        const Count full = static_cast<Count>(below_ + 1);
        for (int i = 0; i < centres_; ++i) {
            const bool all = std::min(windows[i], windows[i + offset]) != 0;
            const Count count = static_cast<Count>((std::min(counts[i], below) + 1) & (0 - Count(all)));
            counts[i] = count;
            if (Write)
                kept[i] = count == full ? 255 : 0;
        }
    }

    int width_, windowWidth_, centres_, below_;
    std::vector<unsigned char> first_, second_;
    std::vector<Count> counts_;
};

// Rows are written only once they have been read, so dst may be src itself.
template <typename Count> void erodeRows(const cv::Mat& src, cv::Mat& dst, int halfWidth, int halfHeight)
{
    const int width = src.cols;
    const int height = src.rows;
    const int windowHeight = 2 * halfHeight + 1;
    const int centres = width - 2 * halfWidth;
    RowEroder<Count> eroder(width, halfWidth, windowHeight);
    for (int y = 0; y < height; ++y) {
        if (y < windowHeight - 1) {
            eroder.add(src.ptr<unsigned char>(y), nullptr);
            if (y < halfHeight)
                std::fill_n(dst.ptr<unsigned char>(y), width, 0);
            continue;
        }
        // Read before the result row is written: in place it may be row y itself.
        const unsigned char* in = src.ptr<unsigned char>(y);
        unsigned char* out = dst.ptr<unsigned char>(y - halfHeight);
        eroder.add(in, out + halfWidth);
        std::fill_n(out, halfWidth, 0);
        std::fill_n(out + halfWidth + centres, halfWidth, 0);
    }
    for (int y = height - halfHeight; y < height; ++y)
        std::fill_n(dst.ptr<unsigned char>(y), width, 0);
}

void erodeInto(const cv::Mat& src, cv::Mat& dst, int halfWidth, int halfHeight)
{
    if (2LL * halfWidth >= src.cols || 2LL * halfHeight >= src.rows) {
        dst.setTo(0);
        return;
    }
    const int windowHeight = 2 * halfHeight + 1;
    if (windowHeight <= std::numeric_limits<std::uint8_t>::max())
        erodeRows<std::uint8_t>(src, dst, halfWidth, halfHeight);
    else if (windowHeight <= std::numeric_limits<std::uint16_t>::max())
        erodeRows<std::uint16_t>(src, dst, halfWidth, halfHeight);
    else
        erodeRows<std::uint32_t>(src, dst, halfWidth, halfHeight);
}

bool overlaps(const cv::Mat& a, const cv::Mat& b)
{
    return !a.empty() && !b.empty() && a.datastart < b.dataend && b.datastart < a.dataend;
}

} // namespace

bool isErosion(const cv::Mat& src, int halfWidth, int halfHeight)
{
    return src.type() == CV_8UC1 && halfWidth >= 0 && halfHeight >= 0;
}

void erodeRect(const cv::Mat& src, cv::Mat& dst, int halfWidth, int halfHeight)
{
    CV_Assert(isErosion(src, halfWidth, halfHeight));
    const bool sameImage =
        dst.data == src.data && dst.step == src.step && dst.size() == src.size() && dst.type() == src.type();
    if (!sameImage && overlaps(src, dst) && dst.size() == src.size() && dst.type() == src.type()) {
        // A result that overlaps its source elsewhere than row for row.
        cv::Mat out(src.size(), CV_8UC1);
        erodeInto(src, out, halfWidth, halfHeight);
        out.copyTo(dst);
        return;
    }
    dst.create(src.size(), CV_8UC1);
    if (!src.empty())
        erodeInto(src, dst, halfWidth, halfHeight);
}

} // namespace kest
