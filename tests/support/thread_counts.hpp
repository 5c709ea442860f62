// Runs a check with OpenCV's pool at one thread, two threads and its default,
// so that an operation that splits its work is compared, piece layout by
// piece layout, with the same plain reference.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace kest::testing {

template <typename Check> void atEveryThreadCount(const Check& check)
{
    const int defaultThreads = cv::getNumThreads();
    for (const int threads : {1, 2, defaultThreads}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        cv::setNumThreads(threads);
        check();
    }
    cv::setNumThreads(defaultThreads);
}

} // namespace kest::testing
