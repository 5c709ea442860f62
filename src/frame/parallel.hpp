// Loops on OpenCV's thread pool, the one its own calls already use: no pool of
// the library's own, and cv::setNumThreads(1) keeps every iteration on the
// calling thread. Each piece is handed to the body whole, so a body that
// computes every item from the same operands in the same order as a plain
// loop gives the same results however the range is cut.
#pragma once

#include <algorithm>
#include <cstdint>

#include <opencv2/core.hpp>

#if defined(__SANITIZE_THREAD__)
#define KEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEST_THREAD_SANITIZER 1
#endif
#endif
#ifdef KEST_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace kest {

// Ranges cheaper than about two grains run in one piece: waking the pool
// would cost more than it saves.
constexpr int64_t kParallelGrain = 1 << 16;

namespace detail {

// The pool (TBB) hands pieces over and back with atomics of its own, which
// ThreadSanitizer does not see; these tell it what the pool guarantees: all
// the caller wrote before the loop is visible to every piece, and all a piece
// wrote is visible to the caller after it.
inline void handOver([[maybe_unused]] void* token)
{
#ifdef KEST_THREAD_SANITIZER
    __tsan_release(token);
#endif
}

inline void takeOver([[maybe_unused]] void* token)
{
#ifdef KEST_THREAD_SANITIZER
    __tsan_acquire(token);
#endif
}

template <typename Body> class Pieces : public cv::ParallelLoopBody
{
public:
    explicit Pieces(const Body& body) : body_(body) {}

    void operator()(const cv::Range& range) const override
    {
        takeOver(&started_);
        body_(range.start, range.end);
        handOver(&finished_);
    }

    void* started() const
    {
        return &started_;
    }
    void* finished() const
    {
        return &finished_;
    }

private:
    const Body& body_;
    mutable char started_ = 0;
    mutable char finished_ = 0;
};

} // namespace detail

// Calls body(begin, end) over pieces covering [0, count). work estimates the
// cost of the whole range in samples touched (a sample read or written
// once), which bounds the pieces at one per kParallelGrain. On one thread
// the body sees [0, count) at once.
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
    const detail::Pieces<Body> loop(body);
    detail::handOver(loop.started());
    cv::parallel_for_(cv::Range(0, count), loop, pieces);
    detail::takeOver(loop.finished());
}

} // namespace kest
