// Loops on OpenCV's thread pool, the one its own calls already use: no pool of
// the library's own, and cv::setNumThreads(1) keeps every iteration on the
// calling thread. Each piece is handed to the body whole, so a body that
// computes every item from the same operands in the same order as a plain
// loop gives the same results however the range is cut.
#pragma once

#include <algorithm>
#include <cstdint>

#include <opencv2/core.hpp>

namespace kest {

// Calls body(begin, end) over pieces covering [0, count). work estimates the
// cost of the whole range (in samples touched, say): ranges below about
// kParallelGrain samples a piece run in one piece, where waking the pool would
// cost more than it saves. On one thread the body sees [0, count) at once.
constexpr int64_t kParallelGrain = 1 << 16;

template <typename Body> void parallelFor(int count, int64_t work, const Body& body)
{
    if (count <= 0)
        return;
    const int threads = cv::getNumThreads();
    const int64_t byWork = std::max<int64_t>(work / kParallelGrain, 1);
    // A few pieces a thread even out the threads that other work slows down.
    const int pieces =
        static_cast<int>(std::min<int64_t>({count, byWork, 4 * static_cast<int64_t>(threads)}));
    if (threads <= 1 || pieces <= 1) {
        body(0, count);
        return;
    }
    cv::parallel_for_(
        cv::Range(0, count), [&](const cv::Range& range) { body(range.start, range.end); }, pieces);
}

} // namespace kest
