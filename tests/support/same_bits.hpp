// Two images compared bit for bit: the same size, the same type and the same
// bytes in every row (NaNs and signed zeros included).
#pragma once

#include <cstring>

#include <opencv2/core.hpp>

namespace kest::testing {

inline bool sameBits(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0)
            return false;
    return true;
}

} // namespace kest::testing
