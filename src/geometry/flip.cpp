// Horizontal and vertical flips, in place, with no scratch beyond a pixel.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "frame/facade.hpp"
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

// Three-byte pixels: reversing the row's bytes reverses the pixels and, inside
// each, the channels; swapping the outer channels back is cheaper than moving
// three bytes at a time.
void reverseThreeBytePixels(unsigned char* row, size_t width)
{
    reverseBytes(row, width * 3);
    for (unsigned char* pixel = row; pixel != row + width * 3; pixel += 3)
        std::swap(pixel[0], pixel[2]);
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

int CKestImage::HorzFlip(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels)
{
    if (!kest::isValidFlip(pbyImage, nWidth, nHeight, nChannels))
        return 0;
    kest::flipHorizontal({pbyImage, static_cast<size_t>(nWidth), static_cast<size_t>(nHeight),
                          static_cast<size_t>(nChannels)});
    return 1;
}

int CKestImage::VertFlip(unsigned char* pbyImage, int nWidth, int nHeight, int nChannels)
{
    if (!kest::isValidFlip(pbyImage, nWidth, nHeight, nChannels))
        return 0;
    kest::flipVertical({pbyImage, static_cast<size_t>(nWidth), static_cast<size_t>(nHeight),
                        static_cast<size_t>(nChannels)});
    return 1;
}
