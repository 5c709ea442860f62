// Flips: pixels move whole, odd middles stay, twice is the identity, and
// refused calls touch nothing.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "KestImage.h"

namespace {

// Runs the two in-place flips on small byte buffers and compares the result with hand-written
// rows, with an index formula, or with a copy kept from before the call. Most buffers come from
// ramp, which counts up from 1 and wraps to 0 after 255, so neighbouring bytes differ and a
// misplaced one shows. A return of 1 means accepted, even with nothing to move; 0 means refused,
// with the buffer untouched.
std::vector<unsigned char> ramp(size_t n)
{
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), static_cast<unsigned char>(1));
    return v;
}

TEST(HorzFlip, ReversesPixelsButNotTheirChannels)
{
    CKestImage image;
    std::vector<unsigned char> row = {'B', 'G', 'R', 'b', 'g', 'r', '0', '1', '2'};
    ASSERT_EQ(image.HorzFlip(row.data(), 3, 1, 3), 1);
    EXPECT_EQ(row, (std::vector<unsigned char>{'0', '1', '2', 'b', 'g', 'r', 'B', 'G', 'R'}));
}

TEST(HorzFlip, EveryChannelCountAgainstAPlainReversal)
{
    CKestImage image;
    for (int channels : {1, 2, 3, 4, 5, 7}) {
        // The widths sit on both sides of 32 and 64, where a loop working in blocks of such sizes
        // would leave a remainder, and include odd ones with a middle pixel.
        for (int width : {1, 2, 5, 31, 32, 33, 47, 64, 65, 97}) {
            const int height = 3;
            std::vector<unsigned char> buffer = ramp(static_cast<size_t>(width) * height * channels);
            const std::vector<unsigned char> original = buffer;
            ASSERT_EQ(image.HorzFlip(buffer.data(), width, height, channels), 1);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < channels; ++c)
                        ASSERT_EQ(buffer[(y * width + x) * channels + c],
                                  original[(y * width + (width - 1 - x)) * channels + c])
                            << "channels " << channels << " width " << width;
            image.HorzFlip(buffer.data(), width, height, channels);
            EXPECT_EQ(buffer, original);
        }
    }
}

TEST(VertFlip, SwapsRowsAroundTheMiddle)
{
    CKestImage image;
    std::vector<unsigned char> three = {1, 1, 2, 2, 3, 3};
    ASSERT_EQ(image.VertFlip(three.data(), 2, 3, 1), 1);
    EXPECT_EQ(three, (std::vector<unsigned char>{3, 3, 2, 2, 1, 1}));

    std::vector<unsigned char> four = {1, 2, 3, 4, 5, 6, 7, 8}; // one 2-byte pixel a row
    ASSERT_EQ(image.VertFlip(four.data(), 1, 4, 2), 1);
    EXPECT_EQ(four, (std::vector<unsigned char>{7, 8, 5, 6, 3, 4, 1, 2}));

    // 80 bytes, fewer than the ramp's period of 256, so no two rows are alike and the first flip
    // must change the buffer.
    std::vector<unsigned char> colour = ramp(5 * 4 * 4);
    const std::vector<unsigned char> original = colour;
    image.VertFlip(colour.data(), 5, 4, 4);
    EXPECT_NE(colour, original);
    image.VertFlip(colour.data(), 5, 4, 4);
    EXPECT_EQ(colour, original);
}

TEST(Flips, ZeroAndUnitSizesLeaveTheBufferAsItWas)
{
    CKestImage image;
    struct Case {
        int width, height, channels;
    };
    const Case cases[] = {{0, 3, 3}, {1, 3, 3}, {4, 0, 3}, {4, 1, 1}, {4, 3, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels);
        std::vector<unsigned char> buffer = ramp(64);
        const std::vector<unsigned char> original = buffer;
        // Each flip is called only where it has nothing to move: a 1 x 3 image suits HorzFlip, but
        // VertFlip would swap its outer rows.
        if (c.width <= 1) {
            EXPECT_EQ(image.HorzFlip(buffer.data(), c.width, c.height, c.channels), 1);
        }
        if (c.height <= 1) {
            EXPECT_EQ(image.VertFlip(buffer.data(), c.width, c.height, c.channels), 1);
        }
        if (c.channels == 0) {
            EXPECT_EQ(image.HorzFlip(buffer.data(), c.width, c.height, c.channels), 1);
            EXPECT_EQ(image.VertFlip(buffer.data(), c.width, c.height, c.channels), 1);
        }
        EXPECT_EQ(buffer, original);
    }
}

TEST(Flips, NullBufferNegativeAndOverflowingSizesAreRefused)
{
    CKestImage image;
    std::vector<unsigned char> buffer = ramp(64);
    const std::vector<unsigned char> original = buffer;
    struct Case {
        unsigned char* data;
        int width, height, channels;
    };
    // A null buffer is refused even at 0 x 0 x 0, a size accepted with a real buffer. The last
    // case needs 3 * 2^32 bytes, which would wrap to 0 in 32 bits and pass for an empty image.
    const Case cases[] = {
        {nullptr, 2, 2, 1},        {nullptr, 0, 0, 0},        {buffer.data(), -1, 2, 1},
        {buffer.data(), 2, -1, 1}, {buffer.data(), 2, 2, -1}, {buffer.data(), 65536, 65536, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels);
        EXPECT_EQ(image.HorzFlip(c.data, c.width, c.height, c.channels), 0);
        EXPECT_EQ(image.VertFlip(c.data, c.width, c.height, c.channels), 0);
    }
    // The cases share one buffer, so a write by any of the refused calls shows here.
    EXPECT_EQ(buffer, original);
}

} // namespace
