// The object's lifetime and copying rule, the free exports, the buffer helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "facade/facade.hpp"
#include "frame/frame.hpp"
#include "support/object_state.hpp"

namespace {

// Checks the contracts callers rely on by reading the object's public fields and pixel bytes
// directly. The copying tests fill a source through fillState, build its saturation table with
// MatrixSaturation where one is wanted, then look for equal values in separate tables, mostly
// through expectSameState. The buffer tests tell copies from views by comparing data pointers or
// by writing through the image and reading the array.
TEST(Object, StartsWithoutSaturationTableAndZeroedState)
{
    CKestImage image;
    EXPECT_EQ(image.m_pbySaturation, nullptr);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(image.m_byGamma[i], 0);
        ASSERT_EQ(image.m_byContrast[i], 0);
        ASSERT_EQ(image.m_byGainR[i] | image.m_byGainG[i] | image.m_byGainB[i], 0);
    }
    EXPECT_EQ(image.m_dMeanB, 0.0);
    EXPECT_EQ(image.m_dMeanG, 0.0);
    EXPECT_EQ(image.m_dMeanR, 0.0);
    EXPECT_EQ(image.m_dMeanA, 0.0);
    EXPECT_EQ(image.m_fMean, 0.0f);
    EXPECT_EQ(image.m_fLowMean, 0.0f);
    EXPECT_EQ(image.m_fHighMean, 0.0f);
}

TEST(Object, ColourMeansLieLikeAnOpenCvScalar)
{
    CKestImage image;
    image.m_dMeanB = 1;
    image.m_dMeanG = 2;
    image.m_dMeanR = 3;
    image.m_dMeanA = 4;
    CvScalar scalar;
    // Copies four doubles starting at m_dMeanB, so the checks below hold only if G, R and A follow
    // it in that order without a gap.
    std::memcpy(&scalar, &image.m_dMeanB, sizeof scalar);
    EXPECT_EQ(scalar.val[0], 1);
    EXPECT_EQ(scalar.val[1], 2);
    EXPECT_EQ(scalar.val[2], 3);
    EXPECT_EQ(scalar.val[3], 4);
}

// Each table has its own step, so a copy that mixes two up shows: with seed 7, entry 100 is 107,
// 207, 51, 151 and 251, the cast wrapping modulo 256. The means end in .5 or .25, which floating
// point holds exactly. m_pbySaturation is left alone; a caller that wants a table builds it.
void fillState(CKestImage& image, unsigned char seed)
{
    for (int i = 0; i < 256; ++i) {
        image.m_byGamma[i] = static_cast<unsigned char>(seed + i);
        image.m_byContrast[i] = static_cast<unsigned char>(seed + 2 * i);
        image.m_byGainR[i] = static_cast<unsigned char>(seed + 3 * i);
        image.m_byGainG[i] = static_cast<unsigned char>(seed + 4 * i);
        image.m_byGainB[i] = static_cast<unsigned char>(seed + 5 * i);
    }
    image.m_dMeanB = seed + 0.5;
    image.m_dMeanG = seed + 1.5;
    image.m_dMeanR = seed + 2.5;
    image.m_dMeanA = seed + 3.5;
    image.m_fHighMean = seed + 4.25f;
    image.m_fLowMean = seed + 5.25f;
    image.m_fMean = seed + 6.25f;
}

void expectSameState(const CKestImage& a, const CKestImage& b)
{
    EXPECT_TRUE(kest::testing::stateOf(a).sameValues(kest::testing::stateOf(b)));
    // Two null tables are equal pointers and still correct, so the separate-block check applies
    // only when a has one.
    if (a.m_pbySaturation) {
        EXPECT_NE(a.m_pbySaturation, b.m_pbySaturation);
    }
}

TEST(Object, AssignmentGivesTheTargetATableOfItsOwn)
{
    CKestImage source;
    fillState(source, 7);
    source.MatrixSaturation(64);
    CKestImage target;
    CKestImage& result = (target = source);
    EXPECT_EQ(&result, &target);
    expectSameState(source, target);

    // Rebuilding one table leaves the other alone.
    target.MatrixSaturation(255);
    // Both entries fit row + (column - row) * value / 128: 100 + 100 * 64 / 128 is 150, while 255
    // gives 299, held at 255.
    EXPECT_EQ(source.m_pbySaturation[100 * 256 + 200], 150);
    EXPECT_EQ(target.m_pbySaturation[100 * 256 + 200], 255);
}

TEST(Object, AssignmentReusesTheTargetsOwnBlock)
{
    CKestImage source;
    source.MatrixSaturation(0);
    CKestImage target;
    target.MatrixSaturation(128);
    unsigned char* const block = target.m_pbySaturation;
    target = source;
    EXPECT_EQ(target.m_pbySaturation, block);
    EXPECT_EQ(target.m_pbySaturation[10 * 256 + 200], 10);
}

TEST(Object, AssigningAnObjectWithoutTableReleasesTheTargets)
{
    CKestImage source;
    fillState(source, 3);
    CKestImage target;
    target.MatrixSaturation(128);
    target = source;
    EXPECT_EQ(target.m_pbySaturation, nullptr);
    expectSameState(source, target);
}

TEST(Object, SelfAssignmentChangesNothing)
{
    CKestImage image;
    fillState(image, 11);
    image.MatrixSaturation(64);
    unsigned char* const block = image.m_pbySaturation;
    // A snapshot is needed because block points at the live table, which would match itself
    // whatever the assignment did.
    std::vector<unsigned char> table(block, block + kest::kSaturationTableSize);
    CKestImage& self = image;
    image = self;
    EXPECT_EQ(image.m_pbySaturation, block);
    EXPECT_EQ(0, std::memcmp(block, table.data(), table.size()));
    EXPECT_EQ(image.m_fMean, 11 + 6.25f);
}

TEST(Object, CopyConstructionFollowsTheCopyingRule)
{
    CKestImage withTable;
    fillState(withTable, 5);
    withTable.MatrixSaturation(200);
    const CKestImage copy(withTable);
    expectSameState(withTable, copy);

    const CKestImage withoutTable;
    const CKestImage copy2(withoutTable);
    EXPECT_EQ(copy2.m_pbySaturation, nullptr);
}

TEST(FreeExports, AnswerAsDocumented)
{
    EXPECT_EQ(fnKestImage(), 42);
    EXPECT_EQ(fnKestImage(), 42);
    EXPECT_EQ(nKestImage, 0);
}

TEST(SizeCheck, RefusesNonPositiveAndOverflowingSizes)
{
    struct Case {
        int width, height, channels;
        bool valid;
    };
    // The limit is the largest int, 2147483647: 65536 x 32767 is 2147418112 and fits, 65536 x
    // 32768 is one too many, and 715827882 x 3 fits with one to spare. The last two products, 2^32
    // and 2^48, would wrap to 0 in 32 bits, so looking for a negative result would miss them.
    const Case cases[] = {
        {1, 1, 1, true},          {3, 2, 1, true},
        {0, 5, 3, false},         {5, 0, 3, false},
        {5, 5, 0, false},         {-1, 5, 3, false},
        {5, -1, 3, false},        {5, 5, -3, false},
        {65536, 32767, 1, true},  {65536, 32768, 1, false},
        {46341, 46341, 1, false}, {1 << 30, 2, 1, false},
        {715827882, 1, 3, true},  {715827883, 1, 3, false},
        {2, 2, 1 << 30, false},   {1 << 16, 1 << 16, 1 << 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels);
        EXPECT_EQ(kest::isValidSize(c.width, c.height, c.channels), c.valid);
    }
    unsigned char byte = 0;
    EXPECT_TRUE(kest::isValidBuffer(&byte, 1, 1, 1));
    EXPECT_FALSE(kest::isValidBuffer(nullptr, 1, 1, 1));
}

TEST(Buffer, OneChannelThreeByTwoMovesThroughAWorkingImageUnchanged)
{
    const unsigned char pixels[6] = {1, 2, 3, 4, 5, 6};
    const cv::Mat image = kest::copyBuffer(pixels, 3, 2, 1);
    ASSERT_EQ(image.cols, 3);
    ASSERT_EQ(image.rows, 2);
    ASSERT_TRUE(image.isContinuous());
    EXPECT_EQ(image.at<unsigned char>(0, 2), 3);
    EXPECT_EQ(image.at<unsigned char>(1, 0), 4);
    EXPECT_NE(image.data, pixels); // a copy, not a view
    unsigned char out[6] = {};
    kest::copyToBuffer(image, out);
    EXPECT_EQ(0, std::memcmp(out, pixels, 6));
}

TEST(Buffer, WrapSharesThePixels)
{
    unsigned char pixels[12] = {};
    cv::Mat image = kest::wrapBuffer(pixels, 2, 2, 3);
    EXPECT_EQ(image.type(), CV_8UC3);
    // Row 1, column 1, channel 2 is byte (1 * 2 + 1) * 3 + 2 = 11, the array's last.
    image.at<cv::Vec3b>(1, 1)[2] = 9;
    EXPECT_EQ(pixels[11], 9);
}

TEST(Buffer, CopyOutOfARegionGoesRowByRow)
{
    cv::Mat big(4, 4, CV_8UC1);
    for (int i = 0; i < 16; ++i)
        big.data[i] = static_cast<unsigned char>(i);
    // The region keeps the parent's step of 4 bytes, so its rows 5, 6 and 9, 10 are not adjacent;
    // one straight copy would give 5, 6, 7, 8.
    const cv::Mat region = big(cv::Rect(1, 1, 2, 2));
    unsigned char out[4] = {};
    kest::copyToBuffer(region, out);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 6);
    EXPECT_EQ(out[2], 9);
    EXPECT_EQ(out[3], 10);
}

TEST(Buffer, AsMatSharesAnIplImage)
{
    unsigned char pixels[6] = {1, 2, 3, 4, 5, 6};
    cv::Mat image = kest::wrapBuffer(pixels, 3, 2, 1);
    // The header owns no pixels, so the array has to outlive it.
    IplImage header = cvIplImage(image);
    cv::Mat view = kest::asMat(&header);
    EXPECT_EQ(view.data, pixels);
    EXPECT_EQ(view.cols, 3);
    EXPECT_EQ(view.rows, 2);
    EXPECT_TRUE(kest::asMat(nullptr).empty());
}

} // namespace
