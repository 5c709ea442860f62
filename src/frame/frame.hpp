// The frame shared by every operation: the object's constants, argument
// checks, and moving a caller's pixel buffer in and out of OpenCV matrices.
#pragma once

#include <opencv2/core.hpp>

namespace kest {

// Bytes of the saturation table: entry (a, b) at a * 256 + b.
constexpr size_t kSaturationTableSize = 256 * 256;

// Widths, heights and channel counts must be positive and the byte count
// width * height * channels must fit in an int.
bool isValidSize(int width, int height, int channels);

// isValidSize with a buffer behind it.
bool isValidBuffer(const void* buffer, int width, int height, int channels);

// The caller's buffer as a matrix of height rows, width columns and the given
// channels (1 to CV_CN_MAX), rows without gaps. Shares the pixels.
cv::Mat wrapBuffer(unsigned char* buffer, int width, int height, int channels);

// A read-only view of the caller's buffer. OpenCV has no const matrix header,
// so the pixels must only be read through it.
const cv::Mat wrapBuffer(const unsigned char* buffer, int width, int height, int channels);

// The caller's buffer copied as one block into a matrix of its own.
cv::Mat copyBuffer(const unsigned char* buffer, int width, int height, int channels);

// A matrix of the buffer's size and type copied back as one block (row by row
// where the matrix is a region of a larger one).
void copyToBuffer(const cv::Mat& image, unsigned char* buffer);

} // namespace kest
