// In-place flips of a pixel buffer.
#pragma once

#include <cstddef>

#include "frame/operation.hpp"

namespace kest {

// A buffer of rows of pixels, rows back to back without gaps.
struct PixelRows {
    unsigned char* data;
    size_t width;      // pixels per row
    size_t height;     // rows
    size_t pixelBytes; // bytes per pixel
};

// Reverses the pixels of every row; a pixel moves whole.
void flipHorizontal(const PixelRows& image);

// Reverses the order of the rows.
void flipVertical(const PixelRows& image);

// The flips' argument rule: a buffer, no negative size, and a byte count
// that fits in an int. Zero sizes pass (there is nothing to move).
bool isValidFlip(const void* buffer, int width, int height, int channels);

// The flips as an operation ("flip").
Operation flipOperation();

} // namespace kest
