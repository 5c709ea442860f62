// The thread count of a benchmark run: KEST_BENCH_THREADS=n runs every
// operation, and OpenCV's own calls, on n threads of OpenCV's pool (1: all on
// the calling thread); unset, OpenCV's default.
#include <cstdlib>

#include <opencv2/core.hpp>

namespace {

const bool threadsSet = [] {
    const char* threads = std::getenv("KEST_BENCH_THREADS");
    if (threads == nullptr || *threads == '\0')
        return false;
    cv::setNumThreads(std::atoi(threads));
    return true;
}();

} // namespace
