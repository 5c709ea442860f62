// Tone tables: exact entries where the rounding rules matter, and refusals
// that leave the table alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "KestImage.h"
#include "tone/tone.hpp"

namespace {

// Checks lookup tables, built by the Matrix methods of a CKestImage or by
// kest::buildContrastCurve, against entries worked out beforehand. A test calls a builder, expects
// 1 for done or 0 for refused where it looks at the result, and then reads the table from the
// object. Several tests call a builder repeatedly on one object, so a later table must replace the
// earlier one wholly. Short lists of index and value pairs pin the entries where rounding or
// clamping decides.
struct Entry {
    int index;
    int value;
};

void expectEntries(const unsigned char* table, std::initializer_list<Entry> entries)
{
    for (const Entry& e : entries)
        EXPECT_EQ(table[e.index], e.value) << "entry " << e.index;
}

void expectIdentity(const unsigned char* table)
{
    // The assertion leaves only this helper at the first wrong entry; the calling test goes on.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(table[i], i) << "entry " << i;
}

int saturationEntry(const CKestImage& image, int a, int b)
{
    // Row a, column b holds a + floor(s x (b - a) / 128), clamped to 0..255, for the factor s of
    // the last MatrixSaturation call.
    return image.m_pbySaturation[a * 256 + b];
}

TEST(Saturation, NeutralAndZeroFactors)
{
    CKestImage image;
    ASSERT_EQ(image.MatrixSaturation(128), 1);
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(saturationEntry(image, a, b), b);
    ASSERT_EQ(image.MatrixSaturation(0), 1);
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(saturationEntry(image, a, b), a);
}

TEST(Saturation, RoundsTowardMinusInfinityAndClamps)
{
    CKestImage image;
    image.MatrixSaturation(64);
    // 64 x (51 - 100) / 128 = -24.5 goes down to -25, giving 75; the next line's +24.5 goes down
    // to 24, and 51 + 24 is 75 as well.
    EXPECT_EQ(saturationEntry(image, 100, 51), 75);
    EXPECT_EQ(saturationEntry(image, 51, 100), 75);
    EXPECT_EQ(saturationEntry(image, 0, 255), 127);
    EXPECT_EQ(saturationEntry(image, 255, 0), 127); // toward zero would give 128
    image.MatrixSaturation(255);
    EXPECT_EQ(saturationEntry(image, 100, 200), 255); // 299 clamped
    // 255 x -100 / 128 = -199.2 goes down to -200, which lands on 0 exactly.
    EXPECT_EQ(saturationEntry(image, 200, 100), 0);
    EXPECT_EQ(saturationEntry(image, 128, 128), 128);
}

TEST(Saturation, EveryFactorMatchesTheFormula)
{
    CKestImage image;
    for (int s : {1, 37, 127, 129, 200, 254}) {
        image.MatrixSaturation(static_cast<unsigned char>(s));
        for (int a = 0; a < 256; a += 3)
            for (int b = 0; b < 256; b += 5) {
                const int expected = a + static_cast<int>(std::floor(s * (b - a) / 128.0));
                ASSERT_EQ(saturationEntry(image, a, b), std::clamp(expected, 0, 255))
                    << "s " << s << " a " << a << " b " << b;
            }
    }
}

TEST(Saturation, SecondCallReusesTheBlock)
{
    CKestImage image;
    image.MatrixSaturation(64);
    unsigned char* const block = image.m_pbySaturation;
    ASSERT_NE(block, nullptr);
    image.MatrixSaturation(0);
    EXPECT_EQ(image.m_pbySaturation, block);
    // The entry was 127 at factor 64, so 0 shows that the kept block was filled anew.
    EXPECT_EQ(saturationEntry(image, 0, 255), 0);
}

TEST(Contrast, TablesOfTheSettings)
{
    CKestImage image;
    ASSERT_EQ(image.MatrixContrast(50), 1);
    expectIdentity(image.m_byContrast);

    ASSERT_EQ(image.MatrixContrast(0), 1);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(image.m_byContrast[i], 128);

    // Setting 25 halves the distance from 128: entry 0 becomes 128 - 64 = 64, and entry 255
    // becomes 128 + 63.5 = 191.5, rounded to 192.
    image.MatrixContrast(25);
    expectEntries(image.m_byContrast, {{0, 64}, {128, 128}, {255, 192}});

    image.MatrixContrast(100);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(image.m_byContrast[i], i < 128 ? 0 : i == 128 ? 128 : 255) << i;

    image.MatrixContrast(51); // the slope jumps to about 3.54
    // 128 - 3.54 = 124.46 rounds to 124, and 128 + 3.54 = 131.54 rounds to 132.
    expectEntries(image.m_byContrast, {{127, 124}, {128, 128}, {129, 132}});
}

TEST(Contrast, AboveHundredIsRefusedAndChangesNothing)
{
    CKestImage image;
    // A table other than the neutral one is set first, so a refusal that reset it would show.
    image.MatrixContrast(25);
    unsigned char before[256];
    std::memcpy(before, image.m_byContrast, 256);
    for (int c : {101, 200, 255}) {
        EXPECT_EQ(image.MatrixContrast(static_cast<unsigned char>(c)), 0);
        EXPECT_EQ(0, std::memcmp(before, image.m_byContrast, 256));
    }
}

TEST(Gamma, TablesOfTheSettings)
{
    CKestImage image;
    ASSERT_EQ(image.MatrixGamma(1.0f), 1);
    expectIdentity(image.m_byGamma);

    image.MatrixGamma(0.5f); // floor(i^2 / 255)
    expectEntries(image.m_byGamma, {{0, 0}, {64, 16}, {128, 64}, {255, 255}});
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(image.m_byGamma[i], i * i / 255) << i;

    image.MatrixGamma(1.5f);
    // The exponent is 1 / 1.5: entry 1 is the cube root of 255, 6.34, truncated to 6.
    expectEntries(image.m_byGamma, {{0, 0}, {1, 6}, {64, 101}, {128, 161}});

    ASSERT_EQ(image.MatrixGamma(0.2f), 1); // the single-precision bound itself
    expectEntries(image.m_byGamma, {{0, 0}, {128, 8}});
}

TEST(Gamma, TopEntryIsTruncatedNotForcedTo255)
{
    // The top entry is 255 up to rounding: below it for some gammas, and then
    // truncation gives 254. Compare with the same arithmetic rather than a constant.
    CKestImage image;
    for (float g = 0.2f; g <= 1.5f; g += 0.01f) {
        ASSERT_EQ(image.MatrixGamma(g), 1);
        // g is widened to double before the division. Dividing in single precision could move a
        // value across a whole number and change the truncated entry.
        const double p = 1.0 / g;
        const double t = std::pow(255.0, p) / 255.0;
        for (int i : {1, 100, 254, 255})
            ASSERT_EQ(image.m_byGamma[i], static_cast<int>(std::pow(static_cast<double>(i), p) / t))
                << "gamma " << g << " entry " << i;
    }
}

TEST(Gamma, OutOfRangeOrNotANumberIsRefusedAndChangesNothing)
{
    CKestImage image;
    image.MatrixGamma(0.5f);
    unsigned char before[256];
    std::memcpy(before, image.m_byGamma, 256);
    // The first two are the floats next to the bounds on the outside. NaN fails every ordered
    // comparison, so a test that only asks whether g is below or above the range would let it
    // through.
    const float refused[] = {std::nextafter(0.2f, 0.0f),
                             std::nextafter(1.5f, 2.0f),
                             0.0f,
                             -1.0f,
                             std::numeric_limits<float>::quiet_NaN(),
                             -std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity()};
    for (float g : refused) {
        EXPECT_EQ(image.MatrixGamma(g), 0) << g;
        EXPECT_EQ(0, std::memcmp(before, image.m_byGamma, 256)) << g;
    }
    EXPECT_EQ(image.MatrixGamma(1.5f), 1);
}

TEST(GainTables, EachChannelFromItsArgument)
{
    CKestImage image;
    ASSERT_EQ(image.MatrixRGB(64, 64, 64), 1);
    expectIdentity(image.m_byGainR);
    expectIdentity(image.m_byGainG);
    expectIdentity(image.m_byGainB);

    image.MatrixRGB(128, 32, 0); // red doubles, green halves, blue vanishes
    // 127 x 2 = 254 still fits; 128 x 2 = 256 is clamped.
    expectEntries(image.m_byGainR, {{127, 254}, {128, 255}, {255, 255}});
    // Products are truncated: 0.5 gives 0, 1.5 gives 1 and 127.5 gives 127.
    expectEntries(image.m_byGainG, {{1, 0}, {3, 1}, {255, 127}});
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(image.m_byGainB[i], 0);

    image.MatrixRGB(0, 255, 64);
    // 63 x 255 / 64 = 251.02 gives 251, and entry 64 reaches 255 exactly.
    expectEntries(image.m_byGainG, {{63, 251}, {64, 255}, {255, 255}});
    expectIdentity(image.m_byGainB);
}

} // namespace

// The hosts' contrast curve: no change at 1, gentle steps near it, monotonic,
// black and white kept at every factor above 1 (nothing clipped), flat grey at 0.
TEST(ContrastCurve, SmoothFromNoChangeToStrong)
{
    kest::ToneTable table;
    kest::buildContrastCurve(1.0, table);
    expectIdentity(table);
    kest::buildContrastCurve(0.0, table);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(table[i], 128) << i;
    kest::buildContrastCurve(0.5, table);
    // The values fit a curve about 127.5, not the 128 of MatrixContrast: 127.5 + 0.5 x 127.5 =
    // 191.25 gives 191, where setting 25 above gives 192.
    expectEntries(table, {{0, 64}, {255, 191}});
    int lastLow = 64; // factor 1's entry at level 64, rising with the factor
    for (double factor : {1.05, 1.1, 1.5, 2.0, 3.0, 4.0}) {
        kest::buildContrastCurve(factor, table);
        EXPECT_EQ(table[0], 0) << factor;
        EXPECT_EQ(table[255], 255) << factor;
        for (int i = 1; i < 256; ++i)
            ASSERT_LE(table[i - 1], table[i]) << factor << " at " << i;
        // The slope at mid-grey is the factor.
        EXPECT_NEAR((table[136] - table[120]) / 16.0, factor, 0.1 * factor) << factor;
        // Level 64 lies below mid-grey, so a steeper curve may only darken it or leave it; lastLow
        // carries the entry from one factor to the next.
        EXPECT_LE(table[64], lastLow) << factor;
        lastLow = table[64];
    }
    kest::buildContrastCurve(1.05, table);
    for (int i = 0; i < 256; ++i)
        ASSERT_LE(std::abs(table[i] - i), 4) << i; // a small step from no change
}
