// Wellner's adaptive threshold: window sums from running column sums, a
// constant cost per pixel whatever the window size.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "flatfield/flatfield.hpp"
#include "frame/parallel.hpp"

namespace kest {

namespace {

// A window sum I(x2, y2) - I(x2, y1) - I(x1, y2) + I(x1, y1) of the integral
// image is the difference of two prefix sums, along the row, of the column
// sums over rows y1 + 1 to y2. Those column sums move down one row at a time,
// so one row of each is all that is kept. The rows are read from a copy,
// since the rows above are overwritten before they leave the window. Rows
// first .. end start from empty column sums: whole numbers, the same
// whichever row they were carried down from.
template <typename Sum>
void thresholdRows(const cv::Mat& source, cv::Mat& grey, int reach, int first, int end)
{
    const int width = grey.cols;
    const int height = grey.rows;
    std::vector<Sum> columns(width, 0);
    std::vector<Sum> prefix(width);
    // Pixels in [inner, outer) have their whole window inside the row.
    const int inner = std::min(reach, width);
    const int outer = std::max(inner, width - reach);
    int top = std::max(first - reach, 0); // the column sums hold rows top + 1 .. bottom
    int bottom = top;
    for (int y = first; y < end; ++y) {
        const int y1 = std::max(y - reach, 0);
        const int y2 = std::min(y + reach, height - 1);
        for (; bottom < y2; ++bottom) {
            const unsigned char* entering = source.ptr(bottom + 1);
            for (int x = 0; x < width; ++x)
                columns[x] += entering[x];
        }
        for (; top < y1; ++top) {
            const unsigned char* leaving = source.ptr(top + 1);
            for (int x = 0; x < width; ++x)
                columns[x] -= leaving[x];
        }
        Sum running = 0;
        for (int x = 0; x < width; ++x) {
            running += columns[x];
            prefix[x] = running;
        }

        const unsigned char* levels = source.ptr(y);
        unsigned char* row = grey.ptr(y);
        const Sum rows = static_cast<Sum>(y2 - y1);
        // The window leaves out column x1 and row y1, so count is exactly its
        // number of pixels. level * count <= floor(sum * 85 / 100) holds
        // exactly when level * count * 100 <= sum * 85, the left side being a
        // whole number.
        const auto threshold = [&](int x) {
            const int x1 = std::max(x - reach, 0);
            const int x2 = std::min(x + reach, width - 1);
            const Sum count = static_cast<Sum>(x2 - x1) * rows;
            row[x] = levels[x] * count * 20 <= (prefix[x2] - prefix[x1]) * 17 ? 0 : 255;
        };
        for (int x = 0; x < inner; ++x)
            threshold(x);
        const Sum scaledCount = static_cast<Sum>(2 * reach) * rows * 20;
        // Here x - reach and x + reach both lie inside the row.
        const Sum* prefixes = prefix.data();
        for (int x = inner; x < outer; ++x)
            row[x] = levels[x] * scaledCount <= (prefixes[x + reach] - prefixes[x - reach]) * 17 ? 0 : 255;
        for (int x = outer; x < width; ++x)
            threshold(x);
    }
}

} // namespace

void wellnerThreshold(cv::Mat& grey)
{
    CV_Assert(grey.type() == CV_8UC1);
    const int width = grey.cols;
    if (width == 0 || grey.rows == 0)
        return;
    const int reach = width / 8 / 2;
    const cv::Mat source = grey.clone();
    // Every sum and product stays below width * 2 reach * 255 * 20: 32 bits
    // are enough up to widths of about 1800, 64 bits beyond, so that no image
    // size can overflow.
    const bool narrow = static_cast<int64_t>(width) * (2 * reach + 1) * 255 * 20 <= INT32_MAX;
    // Rows go to the pool in pieces, each summing its first window afresh.
    parallelFor(grey.rows, static_cast<int64_t>(width) * grey.rows * 4, [&](int first, int end) {
        if (narrow)
            thresholdRows<int32_t>(source, grey, reach, first, end);
        else
            thresholdRows<int64_t>(source, grey, reach, first, end);
    });
}

} // namespace kest
