// Master frames: the sample-wise mean and median of stacks of frames, their
// rounding, 16-bit depth, regions of larger frames, and the refused stacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "calibration/calibration.hpp"

namespace {

// A stack of one-row grey frames: samples[i][k] is sample i of frame k.
template <typename Sample>
std::vector<cv::Mat> stackOf(const std::vector<std::vector<int>>& samples, int type)
{
    // The first position sets the number of frames, so there must be at least one position and
    // each must list as many values. {{1, 2}, {2, 3}} gives the frames [1, 2] and [2, 3].
    const int count = static_cast<int>(samples.front().size());
    std::vector<cv::Mat> frames;
    for (int k = 0; k < count; ++k) {
        // A new matrix for each frame: push_back shares the buffer, so a matrix reused across the
        // loop would make all frames alike.
        cv::Mat frame(1, static_cast<int>(samples.size()), type);
        for (size_t i = 0; i < samples.size(); ++i)
            frame.at<Sample>(0, static_cast<int>(i)) = static_cast<Sample>(samples[i][k]);
        frames.push_back(frame);
    }
    return frames;
}

// Sample must match the depth of the frame, since at() reinterprets the bytes and does not convert
// them. Returning int lets both depths compare with the same expected lists.
template <typename Sample> std::vector<int> samplesOf(const cv::Mat& frame)
{
    std::vector<int> out;
    for (int x = 0; x < frame.cols; ++x)
        out.push_back(frame.at<Sample>(0, x));
    return out;
}

// Entry i of mean and of median is the expected result for samples[i].
struct StackCase {
    std::string name;
    int type;
    std::vector<std::vector<int>> samples; // one row of values across the frames per position
    std::vector<int> mean;
    std::vector<int> median;
};

TEST(CombineFrames, MeanAndMedianRoundHalfToEven)
{
    // Ties go to the even neighbour: 1.5 and 2.5 both give 2, 127.5 gives 128 and 254.5 gives 254.
    // With four frames the two results part: 1, 2, 3, 100 has the mean 26.5, so 26, and the median
    // 2.5, so 2. The 16-bit sums pass 65535, as in 196604 / 4 = 49151, so they need a wider
    // accumulator.
    const std::vector<StackCase> cases = {
        {"one frame is itself", CV_8UC1, {{0}, {7}, {255}}, {0, 7, 255}, {0, 7, 255}},
        {"two 8-bit frames",
         CV_8UC1,
         {{1, 2}, {2, 3}, {0, 255}, {254, 255}, {10, 13}},
         {2, 2, 128, 254, 12},
         {2, 2, 128, 254, 12}},
        {"three 8-bit frames",
         CV_8UC1,
         {{0, 0, 1}, {0, 1, 1}, {255, 255, 254}, {5, 1, 9}},
         {0, 1, 255, 5},
         {0, 1, 255, 5}},
        {"four 8-bit frames: the two middle values",
         CV_8UC1,
         {{1, 2, 3, 100}, {100, 1, 5, 4}, {0, 9, 5, 7}, {3, 3, 3, 3}},
         {26, 28, 5, 3},
         {2, 4, 6, 3}},
        {"16-bit frames keep their depth",
         CV_16UC1,
         {{65534, 65535}, {65535, 65535}, {1000, 2001}, {0, 65535}},
         {65534, 65535, 1500, 32768},
         {65534, 65535, 1500, 32768}},
        {"four 16-bit frames",
         CV_16UC1,
         {{65535, 65534, 0, 65535}, {1000, 2000, 3001, 40000}},
         {49151, 11500},
         {65534, 2500}},
    };
    for (const StackCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool eight = CV_MAT_DEPTH(c.type) == CV_8U;
        const std::vector<cv::Mat> frames =
            eight ? stackOf<unsigned char>(c.samples, c.type) : stackOf<unsigned short>(c.samples, c.type);
        const cv::Mat mean = kest::averageFrames(frames);
        const cv::Mat median = kest::medianFrames(frames);
        // The types are asserted before the samples are read, because samplesOf() would misread a
        // result of another depth.
        ASSERT_EQ(mean.type(), c.type);
        ASSERT_EQ(median.type(), c.type);
        EXPECT_EQ(eight ? samplesOf<unsigned char>(mean) : samplesOf<unsigned short>(mean), c.mean);
        EXPECT_EQ(eight ? samplesOf<unsigned char>(median) : samplesOf<unsigned short>(median), c.median);
    }
}

TEST(CombineFrames, MedianMatchesASortOfEachSampleForEveryCount)
{
    // Counts below, at and past powers of two: the sorting pairs change with each.
    cv::RNG rng(12);
    for (int count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 20, 33}) {
        // One channel at 8 bits and three at 16 cover both sample widths and interleaved colours.
        for (int type : {CV_8UC1, CV_16UC3}) {
            SCOPED_TRACE(testing::Message() << count << " frames of type " << type);
            std::vector<cv::Mat> frames;
            for (int k = 0; k < count; ++k) {
                // The odd width gives rows of 37 or 111 samples, which do not fill a whole number
                // of vectors.
                cv::Mat frame(3, 37, type);
                // Few levels, so that equal values meet.
                rng.fill(frame, cv::RNG::UNIFORM, 0, type == CV_8UC1 ? 6 : 65536);
                frames.push_back(frame);
            }
            cv::Mat median, reference;
            // Everything is widened to int so that one reference loop serves both depths. The
            // converted matrices are continuous, which lets a single index run over all rows.
            kest::medianFrames(frames).convertTo(median, CV_32S);
            std::vector<cv::Mat> wide(count);
            for (int k = 0; k < count; ++k)
                frames[k].reshape(1).convertTo(wide[k], CV_32S);
            // Channels become columns, so 3 x 37 pixels of three channels turn into 3 x 111
            // independent samples.
            median = median.reshape(1);
            for (int i = 0; i < median.rows * median.cols; ++i) {
                std::vector<int> values;
                for (const cv::Mat& frame : wide)
                    values.push_back(frame.ptr<int>()[i]);
                std::sort(values.begin(), values.end());
                // Five frames take index 2 twice, so the sum is even and halves exactly; four take
                // 1 and 2. A sum of 5 gives 2 + 0 = 2 and a sum of 7 gives 3 + 1 = 4.
                const int sum = values[(count - 1) / 2] + values[count / 2];
                // Half to even: an odd sum of the two middle values goes to the even neighbour.
                const int expected = sum % 2 == 0 ? sum / 2 : (sum / 2) + ((sum / 2) % 2);
                ASSERT_EQ(median.ptr<int>()[i], expected) << "sample " << i;
            }
        }
    }
}

TEST(CombineFrames, MedianDropsWhatChangesFromFrameToFrame)
{
    // Five frames of one illumination, each with its own dark and bright objects.
    std::vector<cv::Mat> frames;
    // The dark patches do not overlap each other, nor do the white pixels, but one of each can
    // meet: column 12, row 9 is white in frame 1 and dark in frame 4. At least three of the five
    // frames thus show the plain illumination everywhere, which is what the median needs.
    for (int k = 0; k < 5; ++k) {
        cv::Mat frame(12, 16, CV_16UC3, cv::Scalar(1000, 2000, 3000));
        frame(cv::Rect(3 * k, 2 * k, 3, 2)).setTo(cv::Scalar(0, 0, 0));
        frame(cv::Rect(15 - 3 * k, 11 - 2 * k, 1, 1)).setTo(cv::Scalar(65535, 65535, 65535));
        frames.push_back(frame);
    }
    const cv::Mat median = kest::medianFrames(frames);
    // The largest difference must be 0: the background comes back exactly, not nearly.
    EXPECT_EQ(cv::norm(median, cv::Mat(12, 16, CV_16UC3, cv::Scalar(1000, 2000, 3000)), cv::NORM_INF), 0);
}

TEST(CombineFrames, RegionsOfLargerFramesCombineLikeCopies)
{
    cv::RNG rng(13);
    std::vector<cv::Mat> regions, copies;
    for (int k = 0; k < 4; ++k) {
        cv::Mat whole(20, 30, CV_8UC4);
        rng.fill(whole, cv::RNG::UNIFORM, 0, 256);
        // The region shares ownership of the buffer, so it outlives the local matrix. Its start
        // moves by one column a frame, and its rows are 120 bytes apart where the clone's are 44.
        regions.push_back(whole(cv::Rect(3 + k, 2, 11, 9)));
        copies.push_back(regions.back().clone());
    }
    EXPECT_EQ(cv::norm(kest::averageFrames(regions), kest::averageFrames(copies), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(kest::medianFrames(regions), kest::medianFrames(copies), cv::NORM_INF), 0);
}

TEST(CombineFrames, RefusesStacksThatDoNotCombine)
{
    const cv::Mat grey(4, 5, CV_8UC1, cv::Scalar(1));
    // The frames that differ in size are 4 x 5 and 5 x 4, the same number of samples, so comparing
    // totals would not tell them apart. The last three are consistent stacks of one frame, refused
    // for their sample type or channel count alone.
    const struct {
        const char* name;
        std::vector<cv::Mat> frames;
    } cases[] = {
        {"no frame", {}},
        {"an empty frame", {cv::Mat()}},
        {"sizes differ", {grey, cv::Mat(5, 4, CV_8UC1, cv::Scalar(1))}},
        {"depths differ", {grey, cv::Mat(4, 5, CV_16UC1, cv::Scalar(1))}},
        {"channels differ", {grey, cv::Mat(4, 5, CV_8UC3, cv::Scalar(1))}},
        {"double samples", {cv::Mat(4, 5, CV_64FC1, cv::Scalar(1))}},
        {"signed samples", {cv::Mat(4, 5, CV_16SC1, cv::Scalar(1))}},
        {"two channels", {cv::Mat(4, 5, CV_8UC2, cv::Scalar(1))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check answers false where the combining functions throw, so a caller can test a
        // stack first.
        EXPECT_FALSE(kest::isFrameStack(c.frames));
        EXPECT_THROW(kest::averageFrames(c.frames), cv::Exception);
        EXPECT_THROW(kest::medianFrames(c.frames), cv::Exception);
    }
}

} // namespace
