// Argument checks and the buffer <-> matrix moves that every operation uses.
#include "frame/frame.hpp"

#include <climits>
#include <cstring>

namespace kest {

// Guards the moves between a caller's raw 8-bit pixels and matrices by checking sizes first, so
// that byte counts fit in an int. The wrapping functions share the caller's memory, which must
// outlive the matrix; copyBuffer clones such a view to get pixels of its own, and copyToBuffer
// writes them back without gaps.
bool isValidSize(int width, int height, int channels)
{
    if (width <= 0 || height <= 0 || channels <= 0)
        return false;
    const long long bytes = static_cast<long long>(width) * height;
    // bytes <= INT_MAX * INT_MAX, so the second product cannot overflow when the first fits.
    return bytes <= INT_MAX && bytes * channels <= INT_MAX;
}

bool isValidBuffer(const void* buffer, int width, int height, int channels)
{
    return buffer != nullptr && isValidSize(width, height, channels);
}

cv::Mat wrapBuffer(unsigned char* buffer, int width, int height, int channels)
{
    // The size check alone would let through more channels than a matrix type can encode, hence
    // the second bound.
    CV_Assert(isValidBuffer(buffer, width, height, channels) && channels <= CV_CN_MAX);
    return cv::Mat(height, width, CV_8UC(channels), buffer);
}

const cv::Mat wrapBuffer(const unsigned char* buffer, int width, int height, int channels)
{
    return wrapBuffer(const_cast<unsigned char*>(buffer), width, height, channels);
}

cv::Mat copyBuffer(const unsigned char* buffer, int width, int height, int channels)
{
    return wrapBuffer(buffer, width, height, channels).clone();
}

void copyToBuffer(const cv::Mat& image, unsigned char* buffer)
{
    CV_Assert(image.depth() == CV_8U && buffer != nullptr);
    if (image.isContinuous()) {
        std::memcpy(buffer, image.data, image.total() * image.elemSize());
        return;
    }
    // Leaves out the padding between a region's rows, so the output rows lie end to end.
    const size_t rowBytes = static_cast<size_t>(image.cols) * image.elemSize();
    for (int y = 0; y < image.rows; ++y)
        std::memcpy(buffer + y * rowBytes, image.ptr(y), rowBytes);
}

} // namespace kest
