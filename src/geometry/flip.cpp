// Horizontal and vertical flips, in place, with no scratch beyond a few registers.
#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <tmmintrin.h>
#endif

#include "frame/frame.hpp"
#include "geometry/geometry.hpp"

namespace kest {

namespace {

// Fixed pixel sizes let the compiler move a pixel as one register.
template <size_t N> void reverseFixedPixels(unsigned char* row, size_t width)
{
    unsigned char* left = row;
    unsigned char* right = row + (width - 1) * N;
    for (; left < right; left += N, right -= N) {
        unsigned char pixel[N];
        std::memcpy(pixel, right, N);
        std::memcpy(right, left, N);
        std::memcpy(left, pixel, N);
    }
}

// Single bytes go eight at a time from both ends, each word byte-swapped.
void reverseBytes(unsigned char* row, size_t width)
{
    unsigned char* left = row;
    unsigned char* right = row + width;
    for (; right - left >= 16; left += 8, right -= 8) {
        uint64_t head, tail;
        std::memcpy(&head, left, 8);
        std::memcpy(&tail, right - 8, 8);
        head = __builtin_bswap64(head);
        tail = __builtin_bswap64(tail);
        std::memcpy(left, &tail, 8);
        std::memcpy(right - 8, &head, 8);
    }
    std::reverse(left, right);
}

// Three-byte pixels the portable way: reversing the row's bytes reverses the
// pixels and, inside each, the channels; the outer channels are swapped back.
void reverseThreeBytePixelsInTwoPasses(unsigned char* row, size_t width)
{
    reverseBytes(row, width * 3);
    for (unsigned char* pixel = row; pixel != row + width * 3; pixel += 3)
        std::swap(pixel[0], pixel[2]);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KEST_FLIP_SHUFFLES 1

// Sixteen three-byte pixels (48 bytes, three registers) reversed in one pass.
// Output register o takes its bytes from a 32-byte window of the block that
// starts at kWindow[o]: two loads, each shuffled into place, then combined.
constexpr int kBlockPixels = 16;
constexpr int kBlockBytes = 3 * kBlockPixels;
constexpr int kWindow[3] = {16, 15, 0};

struct ShuffleMasks {
    alignas(16) signed char bytes[3][2][16];
};

constexpr ShuffleMasks makeShuffleMasks()
{
    ShuffleMasks masks{};
    for (int o = 0; o < 3; ++o)
        for (int i = 0; i < 16; ++i) {
            const int out = 16 * o + i;
            const int source = 3 * (kBlockPixels - 1 - out / 3) + out % 3;
            const int offset = source - kWindow[o];
            // A mask byte with its top bit set writes 0, which the other half fills.
            masks.bytes[o][0][i] = static_cast<signed char>(offset < 16 ? offset : -128);
            masks.bytes[o][1][i] = static_cast<signed char>(offset >= 16 ? offset - 16 : -128);
        }
    return masks;
}

constexpr ShuffleMasks kShuffleMasks = makeShuffleMasks();

struct ReversedBlock {
    __m128i part[3];
};

__attribute__((target("ssse3"))) ReversedBlock reverseBlock(const unsigned char* block)
{
    ReversedBlock reversed;
    for (int o = 0; o < 3; ++o) {
        const unsigned char* window = block + kWindow[o];
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 16));
        const __m128i lowMask = _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffleMasks.bytes[o][0]));
        const __m128i highMask = _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffleMasks.bytes[o][1]));
        reversed.part[o] = _mm_or_si128(_mm_shuffle_epi8(low, lowMask), _mm_shuffle_epi8(high, highMask));
    }
    return reversed;
}

__attribute__((target("ssse3"))) void storeBlock(unsigned char* block, const ReversedBlock& reversed)
{
    for (int o = 0; o < 3; ++o)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 16 * o), reversed.part[o]);
}

// Blocks of sixteen pixels from both ends trade places reversed; the middle,
// under two blocks, goes a pixel at a time. Every byte is read and written once.
__attribute__((target("ssse3"))) void reverseThreeBytePixelsInBlocks(unsigned char* row, size_t width)
{
    unsigned char* left = row;
    unsigned char* right = row + width * 3;
    for (; right - left >= 2 * kBlockBytes; left += kBlockBytes, right -= kBlockBytes) {
        const ReversedBlock head = reverseBlock(left);
        const ReversedBlock tail = reverseBlock(right - kBlockBytes);
        storeBlock(left, tail);
        storeBlock(right - kBlockBytes, head);
    }
    if (right - left >= 6)
        reverseFixedPixels<3>(left, static_cast<size_t>(right - left) / 3);
}
#endif

void reverseThreeBytePixels(unsigned char* row, size_t width)
{
#ifdef KEST_FLIP_SHUFFLES
    static const bool shuffles = __builtin_cpu_supports("ssse3");
    if (shuffles) {
        reverseThreeBytePixelsInBlocks(row, width);
        return;
    }
#endif
    reverseThreeBytePixelsInTwoPasses(row, width);
}

void reversePixels(unsigned char* row, size_t width, size_t pixelBytes)
{
    unsigned char* left = row;
    unsigned char* right = row + (width - 1) * pixelBytes;
    for (; left < right; left += pixelBytes, right -= pixelBytes)
        std::swap_ranges(left, left + pixelBytes, right);
}

} // namespace

void flipHorizontal(const PixelRows& image)
{
    if (image.width < 2 || image.pixelBytes == 0)
        return;
    const size_t rowBytes = image.width * image.pixelBytes;
    for (size_t y = 0; y < image.height; ++y) {
        unsigned char* row = image.data + y * rowBytes;
        switch (image.pixelBytes) {
        case 1: reverseBytes(row, image.width); break;
        case 2: reverseFixedPixels<2>(row, image.width); break;
        case 3: reverseThreeBytePixels(row, image.width); break;
        case 4: reverseFixedPixels<4>(row, image.width); break;
        default: reversePixels(row, image.width, image.pixelBytes); break;
        }
    }
}

void flipVertical(const PixelRows& image)
{
    const size_t rowBytes = image.width * image.pixelBytes;
    // Rows of no bytes have nothing to swap, however many there are.
    if (rowBytes == 0)
        return;
    for (size_t top = 0, bottom = image.height - 1; top < image.height / 2; ++top, --bottom) {
        unsigned char* upper = image.data + top * rowBytes;
        std::swap_ranges(upper, upper + rowBytes, image.data + bottom * rowBytes);
    }
}

bool isValidFlip(const void* buffer, int width, int height, int channels)
{
    if (buffer == nullptr || width < 0 || height < 0 || channels < 0)
        return false;
    return width == 0 || height == 0 || channels == 0 || isValidSize(width, height, channels);
}

} // namespace kest
