// The average half-length of the bright runs of a mask, along rows or columns.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "balance/balance.hpp"

namespace kest {

namespace {

struct RunTotals {
    // Both start at 1, so a mask without runs measures 1 and short runs alone
    // measure 0.
    std::uint64_t halfLengths = 1;
    std::uint64_t runs = 1;
};

constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

bool hasZeroByte(std::uint64_t word)
{
    return ((word - kLowBits) & ~word & kHighBits) != 0;
}

bool isZero(const unsigned char* bytes, int count)
{
    unsigned char any = 0;
    for (int i = 0; i < count; ++i)
        any |= bytes[i];
    return any == 0;
}

// Along a row, eight pixels at a time where they are all 0 or all set: only
// the words where a run starts or ends are walked pixel by pixel.
void measureRow(const unsigned char* row, int width, RunTotals& totals)
{
    std::uint64_t length = 0;
    const auto close = [&] {
        if (length > 0) {
            totals.halfLengths += (length - 1) / 2;
            ++totals.runs;
            length = 0;
        }
    };
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        std::uint64_t word;
        std::memcpy(&word, row + x, sizeof word);
        if (word == 0) {
            close();
        } else if (!hasZeroByte(word)) {
            length += 8;
        } else {
            for (int k = x; k < x + 8; ++k) {
                if (row[k])
                    ++length;
                else
                    close();
            }
        }
    }
    for (; x < width; ++x) {
        if (row[x])
            ++length;
        else
            close();
    }
    // A run that reaches the end of its row is dropped.
}

// Down the columns a row at a time, one open run per column, without
// branches so that the columns of a row are measured side by side. Blocks of
// columns that are 0 in this row and the row above hold no run and are
// skipped. A block's totals for one row are kept in 32 bits: each column
// closes at most one run per row, of a half-length below rows / 2.
void measureColumns(const cv::Mat& mask, RunTotals& totals)
{
    const int block = mask.rows < (1 << 26) ? 64 : 1;
    const int width = mask.cols;
    std::vector<std::uint32_t> lengths(width, 0);
    std::uint32_t* __restrict open = lengths.data();
    const std::vector<unsigned char> none(width, 0);
    const unsigned char* above = none.data();
    for (int y = 0; y < mask.rows; ++y) {
        const unsigned char* __restrict row = mask.ptr<unsigned char>(y);
        for (int begin = 0; begin < width; begin += block) {
            const int end = std::min(width, begin + block);
            if (isZero(row + begin, end - begin) && isZero(above + begin, end - begin))
                continue;
            std::uint32_t halfLengths = 0, runs = 0;
            for (int x = begin; x < end; ++x) {
                const std::uint32_t length = open[x];
                const std::uint32_t set = row[x] != 0;
                const std::uint32_t closes = (set ^ 1) & (length != 0);
                halfLengths += ((length - 1) >> 1) & (0 - closes);
                runs += closes;
                open[x] = (length + 1) & (0 - set);
            }
            totals.halfLengths += halfLengths;
            totals.runs += runs;
        }
        above = row;
    }
    // Runs that reach the last row are dropped.
}

} // namespace

int longestLight(const cv::Mat& mask, bool horizontal)
{
    CV_Assert(mask.empty() || mask.type() == CV_8UC1);
    RunTotals totals;
    if (horizontal) {
        for (int y = 0; y < mask.rows; ++y)
            measureRow(mask.ptr<unsigned char>(y), mask.cols, totals);
    } else {
        measureColumns(mask, totals);
    }
    return static_cast<int>(totals.halfLengths / totals.runs);
}

} // namespace kest
