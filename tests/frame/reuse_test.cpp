// The store of working images: a freed block goes to the next image of its
// exact size, the store never holds more than its bound, and the operations
// that draw on it give the same results whatever the blocks held before.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "KestImage.h"
#include "frame/reuse.hpp"
#include "support/same_bits.hpp"

namespace {

TEST(KeptBlocks, AFreedBlockGoesToTheNextImageOfItsSize)
{
    const cv::Size size(333, 77);
    const void* first = nullptr;
    {
        cv::Mat image = kest::keptImage(size, CV_32FC3);
        first = image.data;
        cv::Mat shared = image; // the block goes back with its last reference
        image.release();
        EXPECT_EQ(shared.data, first);
    }
    const size_t kept = kest::keptBytes();
    EXPECT_GE(kept, size.area() * 12u);

    // An image of another byte count takes a block of its own; one of the
    // same count, whatever its shape, takes the freed one.
    cv::Mat other = kest::keptImage(size, CV_32FC2);
    EXPECT_NE(static_cast<const void*>(other.data), first);
    cv::Mat again = kest::keptImage({77, 333}, CV_8UC(12));
    EXPECT_EQ(static_cast<const void*>(again.data), first);
    EXPECT_EQ(kest::keptBytes(), kept - size.area() * 12u);

    // Remade at the same size, an image keeps its block; at another, it
    // gives it back and takes another.
    kest::createKept(again, size, CV_32FC3);
    EXPECT_EQ(static_cast<const void*>(again.data), first);
    kest::createKept(again, {10, 10}, CV_32FC3);
    EXPECT_NE(static_cast<const void*>(again.data), first);
    EXPECT_EQ(kest::keptBytes(), kept);
}

TEST(KeptBlocks, TheStoreStaysWithinItsBound)
{
    // Blocks of a quarter of the bound, five of them freed: the oldest go.
    const int rows = static_cast<int>(kest::kKeptBytes / 4 / 4096);
    {
        std::vector<cv::Mat> images;
        for (int k = 0; k < 5; ++k)
            images.push_back(kest::keptImage({4096, rows}, CV_8UC1));
    }
    EXPECT_LE(kest::keptBytes(), kest::kKeptBytes);
    EXPECT_GE(kest::keptBytes(), 4 * kest::kKeptBytes / 4);

    // A block larger than the bound is freed at once.
    const size_t before = kest::keptBytes();
    {
        cv::Mat large = kest::keptImage({4096, 4 * rows + 1}, CV_8UC1);
    }
    EXPECT_EQ(kest::keptBytes(), before);
}

// Fills freed blocks of every size the operations below take with NaNs and
// bytes of 0xa5, so that an operation reading a block before writing it
// would show it in its result.
void poisonBlocks(int width, int height)
{
    const cv::Size frame(width, height), working(512, 512);
    const struct {
        cv::Size size;
        int type;
    } blocks[] = {{frame, CV_32FC1},   {frame, CV_8UC1},    {frame, CV_8UC1},    {frame, CV_8UC1},
                  {frame, CV_8UC3},    {working, CV_64FC2}, {working, CV_64FC2}, {working, CV_64FC1},
                  {working, CV_64FC1}, {working, CV_8UC1},  {working, CV_8UC1},  {working, CV_8UC1},
                  {working, CV_8UC3}};
    std::vector<cv::Mat> images;
    for (int copy = 0; copy < 3; ++copy)
        for (const auto& block : blocks) {
            cv::Mat image = kest::keptImage(block.size, block.type);
            if (image.depth() == CV_8U)
                image.setTo(cv::Scalar::all(0xa5));
            else
                image.setTo(cv::Scalar::all(std::numeric_limits<double>::quiet_NaN()));
            images.push_back(image);
        }
}

cv::Mat scene(int width, int height)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 20, 120);
    image(cv::Rect(width / 4, height / 4, width / 3, height / 3)).setTo(cv::Scalar(190, 200, 210));
    return image;
}

TEST(KeptBlocks, ResultsDoNotDependOnWhatTheBlocksHeld)
{
    const int width = 640, height = 480;
    const cv::Mat input = scene(width, height);
    const auto correct = [&] {
        cv::Mat image = input.clone();
        CKestImage kest;
        EXPECT_EQ(kest.DWTBkgndCorrect(image.data, width, height, 3), 1);
        return image;
    };
    const auto gains = [&] {
        cv::Mat map(height, width, CV_32FC3);
        CKestImage kest;
        EXPECT_EQ(kest.DFTFlatFielding(input.data, map.ptr<float>(), width, height, 3), 1);
        return map;
    };
    const cv::Mat corrected = correct();
    const cv::Mat map = gains();
    for (const int threads : {1, cv::getNumThreads()}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const int defaultThreads = cv::getNumThreads();
        cv::setNumThreads(threads);
        poisonBlocks(width, height);
        EXPECT_EQ(cv::norm(correct(), corrected, cv::NORM_INF), 0.0);
        poisonBlocks(width, height);
        const cv::Mat again = gains();
        EXPECT_TRUE(kest::testing::sameBits(again, map));
        cv::setNumThreads(defaultThreads);
    }
}

} // namespace
