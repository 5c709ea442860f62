// The 8-bit rows of the depth table: every correction's result and summary
// on the scene, pinned by their digests as the 8-bit path gave them before
// the corrections took other depths.
#include <gtest/gtest.h>

#include <map>

#include "frame/depth_cases.hpp"

namespace {

using kest::testing::DepthCase;

// Runs each case of the shared depth table on an 8-bit scene, once for each channel count the case
// lists, and compares one digest of the result image and the report's summary with the value
// pinned for that row. A changed summary text can therefore fail a row as well as a changed
// sample.
TEST(DepthTable, EightBitRowsAreTheResultsTheyWere)
{
    const std::map<std::string, std::uint64_t> pinned = {
        {"balance 3", 0xb4238eb8fa4491b0ull},
        {"balance bright regions 3", 0xe3167bab3218fd9full},
        {"balance shades of grey 3", 0xae8f8540e84fdb88ull},
        {"balance grey world 3", 0x82064ed0a2b10659ull},
        {"balance white patch 3", 0x936337c351554c50ull},
        {"tone gains 3", 0xde68ed1becde5de4ull},
        {"tone gamma 3", 0x3958b4069cdb550aull},
        {"tone bright gamma 3", 0xca8d3561009e97ebull},
        {"tone contrast 3", 0xc12368e21f671d9dull},
        {"tone flat contrast 3", 0xb8a4e747e914d639ull},
        {"tone contrast table 3", 0xac2b4beb2e43ac9bull},
        {"tone saturation 3", 0x07508318343c41c2ull},
        {"tone all 3", 0x1f3a61f575307486ull},
        {"flip 1", 0x48962afd708d182full},
        {"flip 3", 0x580d72fcc8dccdf3ull},
        {"flip 4", 0x17d5537fa2c7067bull},
        {"apply gain 1", 0xdb0045946e64bbc6ull},
        {"apply gain 3", 0x9ec2278b0c09f0fcull},
        {"apply gain 4", 0x61ea95997969a6a4ull},
    };
    for (const DepthCase& c : kest::testing::depthCases())
        for (const int channels : c.channels) {
            // The key must match the map's spelling exactly: the case name, one space, the channel
            // count, so "flip" on 4 channels looks up "flip 4".
            const std::string row = c.name + " " + std::to_string(channels);
            SCOPED_TRACE(row);
            cv::Mat result;
            const kest::Report report =
                kest::testing::runCase(c, kest::testing::depthScene(channels), result);
            // A refused run ends the whole test here, before its result is digested; the digest
            // checks below let the remaining rows run.
            ASSERT_TRUE(report.done) << report.reason;
            const std::uint64_t hash = kest::testing::digest(result, report.summary);
            const auto found = pinned.find(row);
            // A case or channel count new to the table fails here until its digest is added to the
            // map.
            if (found == pinned.end())
                ADD_FAILURE() << "no digest pinned";
            else
                EXPECT_EQ(hash, found->second);
        }
}

} // namespace
