// Bad arguments through the public interface: every refusal returns 0 and
// changes neither the buffer, the outputs nor any member of the object; the
// flips' zero sizes are done at once; the smallest and thinnest buffers each
// operation accepts get an answer without a read or write outside them (the
// sanitizer and valgrind runs of the suite watch that). Faults found by the
// fuzzers stay here as regression tests named after what they guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "KestImage.h"
#include "support/object_state.hpp"

namespace {

using kest::testing::ObjectState;
using kest::testing::primeObject;
using kest::testing::stateOf;

// Everything a call can reach: a primed object, a buffer, a gain map and three
// gain outputs, each with contents that no operation would write by chance.
struct Scene {
    explicit Scene(size_t bytes = 8 * 6 * 3)
        : buffer(bytes), map(std::max<size_t>(bytes, 3)), gains{0xA5, 0xA6, 0xA7}
    {
        primeObject(image);
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<unsigned char>(i * 37 + (i / 24) * 91);
        for (size_t i = 0; i < map.size(); ++i)
            map[i] = -1.0f - static_cast<float>(i);
        state = stateOf(image);
        bufferBefore = buffer;
        mapBefore = map;
    }

    void expectUntouched() const
    {
        EXPECT_TRUE(stateOf(image) == state) << "a member of the object changed";
        EXPECT_EQ(buffer, bufferBefore) << "the buffer changed";
        EXPECT_EQ(0, std::memcmp(map.data(), mapBefore.data(), map.size() * sizeof(float)))
            << "the gain map changed";
        EXPECT_EQ(gains[0], 0xA5) << "the red gain was written";
        EXPECT_EQ(gains[1], 0xA6) << "the green gain was written";
        EXPECT_EQ(gains[2], 0xA7) << "the blue gain was written";
    }

    CKestImage image;
    std::vector<unsigned char> buffer;
    std::vector<float> map;
    unsigned char gains[3];
    ObjectState state;
    std::vector<unsigned char> bufferBefore;
    std::vector<float> mapBefore;
};

// Which pointers a call gets.
struct Pointers {
    bool buffer = true, map = true, red = true, green = true, blue = true;
};

// A public buffer operation, called with the scene's buffer and outputs.
struct Operation {
    const char* name;
    std::vector<int> channelsAccepted; // empty: no channel argument (always 3)
    std::function<int(Scene&, const Pointers&, int, int, int)> call;
};

unsigned char* pick(bool wanted, unsigned char* p)
{
    return wanted ? p : nullptr;
}

const std::vector<Operation>& operations()
{
    static const std::vector<Operation> list = {
        {"WhiteBalace",
         {},
         [](Scene& s, const Pointers& p, int w, int h, int) {
             return s.image.WhiteBalace(pick(p.red, &s.gains[0]), pick(p.green, &s.gains[1]),
                                        pick(p.blue, &s.gains[2]), pick(p.buffer, s.buffer.data()), w, h);
         }},
        {"DWTBkgndCorrect",
         {3},
         [](Scene& s, const Pointers& p, int w, int h, int c) {
             return s.image.DWTBkgndCorrect(pick(p.buffer, s.buffer.data()), w, h, c);
         }},
        {"DFTFlatFielding",
         {3},
         [](Scene& s, const Pointers& p, int w, int h, int c) {
             return s.image.DFTFlatFielding(pick(p.buffer, s.buffer.data()), p.map ? s.map.data() : nullptr,
                                            w, h, c);
         }},
        {"Pt2FlatFielding",
         {3},
         [](Scene& s, const Pointers& p, int w, int h, int c) {
             return s.image.Pt2FlatFielding(pick(p.buffer, s.buffer.data()), p.map ? s.map.data() : nullptr,
                                            w, h, c);
         }},
        {"DispelSawtooth",
         {1, 3, 4},
         [](Scene& s, const Pointers& p, int w, int h, int c) {
             return s.image.DispelSawtooth(pick(p.buffer, s.buffer.data()), w, h, c);
         }},
    };
    return list;
}

struct BadSize {
    const char* name;
    int width, height;
};

// Sizes that no buffer operation may accept, whatever the channel count.
// The wrapping products would come out small and positive in 32 bits.
const BadSize kBadSizes[] = {
    {"zero width", 0, 6},
    {"zero height", 8, 0},
    {"zero both", 0, 0},
    {"negative width", -8, 6},
    {"negative height", 8, -6},
    {"negative both", -8, -6},
    {"INT_MIN width", INT_MIN, 6},
    {"INT_MIN height", 8, INT_MIN},
    {"area overflows", 46341, 46341},
    {"area wraps to a small positive", 65537, 65537},
    {"area wraps to 0", 65536, 65536},
    {"INT_MAX both", INT_MAX, INT_MAX},
    {"INT_MAX by 2", INT_MAX, 2},
    {"bytes overflow at 3 channels", 30000, 30000},
    {"bytes overflow at 3 channels, thin", 715827883, 1},
};

TEST(Refusal, EveryBadSizeOfEveryBufferOperation)
{
    for (const Operation& op : operations()) {
        for (const BadSize& size : kBadSizes) {
            SCOPED_TRACE(testing::Message() << op.name << ", " << size.name);
            Scene scene;
            EXPECT_EQ(op.call(scene, Pointers{}, size.width, size.height, 3), 0);
            scene.expectUntouched();
        }
    }
}

TEST(Refusal, ChannelCountsAnOperationDoesNotHandle)
{
    const int counts[] = {0, -1, -3, INT_MIN, 1, 2, 4, 5, 6, 512, 513, INT_MAX};
    for (const Operation& op : operations()) {
        if (op.channelsAccepted.empty())
            continue;
        for (int channels : counts) {
            if (std::count(op.channelsAccepted.begin(), op.channelsAccepted.end(), channels))
                continue;
            SCOPED_TRACE(testing::Message() << op.name << ", " << channels << " channels");
            Scene scene;
            EXPECT_EQ(op.call(scene, Pointers{}, 8, 6, channels), 0);
            scene.expectUntouched();
        }
    }
}

TEST(Refusal, NullBufferWithGoodSizes)
{
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        Pointers pointers;
        pointers.buffer = false;
        Scene scene;
        EXPECT_EQ(op.call(scene, pointers, 8, 6, 3), 0);
        scene.expectUntouched();
    }
}

// A null buffer is refused before its sizes are looked at, so huge sizes
// that would be valid cannot make a call allocate or read.
TEST(Refusal, NullBufferWithHugeValidSizes)
{
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        Pointers pointers;
        pointers.buffer = false;
        Scene scene;
        EXPECT_EQ(op.call(scene, pointers, 715827882, 1, 3), 0);
        EXPECT_EQ(op.call(scene, pointers, 46340, 15448, 3), 0);
        scene.expectUntouched();
    }
}

TEST(Refusal, NullOutputs)
{
    struct Case {
        const char* operation;
        const char* output;
        Pointers pointers;
    };
    Pointers noRed, noGreen, noBlue, noGains, noMap;
    noRed.red = false;
    noGreen.green = false;
    noBlue.blue = false;
    noGains.red = noGains.green = noGains.blue = false;
    noMap.map = false;
    const Case cases[] = {
        {"WhiteBalace", "red gain", noRed},     {"WhiteBalace", "green gain", noGreen},
        {"WhiteBalace", "blue gain", noBlue},   {"WhiteBalace", "every gain", noGains},
        {"DFTFlatFielding", "gain map", noMap}, {"Pt2FlatFielding", "gain map", noMap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.operation << " without " << c.output);
        for (const Operation& op : operations()) {
            if (std::string(op.name) != c.operation)
                continue;
            // A bright, uniform buffer: with the output there, the call would write it.
            Scene scene;
            std::fill(scene.buffer.begin(), scene.buffer.end(), 200);
            scene.bufferBefore = scene.buffer;
            EXPECT_EQ(op.call(scene, c.pointers, 8, 6, 3), 0);
            scene.expectUntouched();
        }
    }
}

// Flips refuse only what would crash them: a null buffer, a negative size,
// sizes whose byte count overflows. Zero sizes leave the buffer alone.
TEST(FlipRefusal, RefuseNullBuffersNegativeAndOverflowingSizes)
{
    struct Case {
        const char* name;
        bool buffer;
        int width, height, channels;
    };
    const Case cases[] = {
        {"null buffer", false, 8, 6, 3},
        {"null buffer, zero size", false, 0, 0, 0},
        {"negative width", true, -1, 6, 3},
        {"negative height", true, 8, -1, 3},
        {"negative channels", true, 8, 6, -3},
        {"INT_MIN width", true, INT_MIN, 6, 3},
        {"area overflows", true, 46341, 46341, 1},
        {"bytes overflow", true, 30000, 30000, 3},
        {"area wraps to a small positive", true, 65537, 65537, 1},
        {"channels overflow", true, 2, 2, INT_MAX},
    };
    for (const Case& c : cases) {
        for (bool horizontal : {true, false}) {
            SCOPED_TRACE(testing::Message() << (horizontal ? "HorzFlip, " : "VertFlip, ") << c.name);
            Scene scene;
            unsigned char* buffer = c.buffer ? scene.buffer.data() : nullptr;
            const int result = horizontal ? scene.image.HorzFlip(buffer, c.width, c.height, c.channels)
                                          : scene.image.VertFlip(buffer, c.width, c.height, c.channels);
            EXPECT_EQ(result, 0);
            scene.expectUntouched();
        }
    }
}

// Found by the flip fuzzer: a vertical flip of zero-width rows walked a
// billion of them (15 s) before returning. Nothing to move means nothing to walk.
TEST(FlipRefusal, ZeroSizesWithHugeOthersAreDoneAtOnce)
{
    struct Case {
        int width, height, channels;
    };
    const Case cases[] = {
        {0, 1 << 30, 4}, {0, INT_MAX, INT_MAX}, {INT_MAX, INT_MAX, 0}, {INT_MAX, 0, 3}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels);
        Scene scene;
        EXPECT_EQ(scene.image.VertFlip(scene.buffer.data(), c.width, c.height, c.channels), 1);
        EXPECT_EQ(scene.image.HorzFlip(scene.buffer.data(), c.width, c.height, c.channels), 1);
        scene.expectUntouched();
    }
}

TEST(ToneRefusal, ContrastAbove100IsRefused)
{
    for (int contrast : {101, 127, 200, 255}) {
        SCOPED_TRACE(contrast);
        Scene scene;
        EXPECT_EQ(scene.image.MatrixContrast(static_cast<unsigned char>(contrast)), 0);
        scene.expectUntouched();
    }
}

TEST(ToneRefusal, GammasOutsideTheRangeOrNotANumberAreRefused)
{
    using limits = std::numeric_limits<float>;
    const float gammas[] = {limits::quiet_NaN(),
                            -limits::quiet_NaN(),
                            limits::signaling_NaN(),
                            limits::infinity(),
                            -limits::infinity(),
                            0.0f,
                            -0.0f,
                            -1.0f,
                            limits::denorm_min(),
                            std::nextafter(0.2f, 0.0f),
                            std::nextafter(1.5f, 2.0f),
                            limits::max(),
                            -limits::max()};
    for (float gamma : gammas) {
        SCOPED_TRACE(gamma);
        Scene scene;
        EXPECT_EQ(scene.image.MatrixGamma(gamma), 0);
        scene.expectUntouched();
    }
}

// The smallest and thinnest buffers each operation accepts, in blocks of
// exactly their size: each call answers 0 or 1 (the sanitizer and valgrind
// runs catch any byte read or written past the block), and the answer does
// not depend on the object's history.
TEST(AcceptedEdges, SmallestAndThinnestBuffersGetAnAnswer)
{
    struct Size {
        int width, height;
    };
    // 1 x 600 and 600 x 1 take the wavelet correction's level count from the
    // long side; 4096 x 16 has a side of exactly 2^L.
    const Size sizes[] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 3}, {1, 600}, {600, 1}, {257, 1}, {4096, 16}};
    for (const Operation& op : operations()) {
        std::vector<int> channelCounts = op.channelsAccepted;
        if (channelCounts.empty())
            channelCounts = {3};
        for (const Size& size : sizes) {
            for (int channels : channelCounts) {
                SCOPED_TRACE(testing::Message()
                             << op.name << ", " << size.width << " x " << size.height << " x " << channels);
                const size_t bytes = static_cast<size_t>(size.width) * size.height * channels;
                // Two scenes alike: a second object given the same input gives the same answer.
                Scene first(bytes), second(bytes);
                const int result = op.call(first, Pointers{}, size.width, size.height, channels);
                EXPECT_TRUE(result == 0 || result == 1) << result;
                EXPECT_EQ(op.call(second, Pointers{}, size.width, size.height, channels), result);
                EXPECT_EQ(first.buffer, second.buffer);
                EXPECT_TRUE(stateOf(first.image).sameValues(stateOf(second.image)));
                for (size_t i = 0; i < first.map.size(); ++i)
                    ASSERT_FALSE(std::isnan(first.map[i])) << "gain " << i;
            }
        }
    }
}

// The members are the host's to set. Whatever it left in m_fLowMean, a
// uniform colour image whose grey and saturation planes each hold one level
// (blue 10, green 10, red 250: the white balance's gains cap at 255, so the
// colour survives it) gives no Otsu split, and the saturation level is taken
// from that lower mean: its conversion to an int must stay defined for a NaN,
// negative or huge lower mean.
TEST(HostSetMembers, FlatFieldSaturationLevelForAnyHostLowMean)
{
    using limits = std::numeric_limits<float>;
    for (float lowMean : {limits::quiet_NaN(), -1.0f, 1e30f, limits::infinity(), -limits::infinity()}) {
        SCOPED_TRACE(lowMean);
        const int width = 64, height = 64;
        std::vector<unsigned char> image(static_cast<size_t>(width) * height * 3);
        for (size_t i = 0; i < image.size(); i += 3) {
            image[i] = 10;
            image[i + 1] = 10;
            image[i + 2] = 250;
        }
        std::vector<float> map(image.size(), -1.0f);
        CKestImage kest;
        kest.m_fLowMean = lowMean;
        EXPECT_EQ(kest.DFTFlatFielding(image.data(), map.data(), width, height, 3), 1);
        for (float gain : map)
            ASSERT_TRUE(std::isfinite(gain) && gain > 0) << gain;
    }
}

// The background correction reads the same member when the saturation plane
// has no Otsu split, and guards it.
TEST(HostSetMembers, BackgroundCorrectionForAnyHostLowMean)
{
    using limits = std::numeric_limits<float>;
    for (float lowMean : {limits::quiet_NaN(), -1.0f, 1e30f, limits::infinity(), -limits::infinity()}) {
        SCOPED_TRACE(lowMean);
        const int width = 320, height = 16;
        std::vector<unsigned char> image(static_cast<size_t>(width) * height * 3);
        for (size_t i = 0; i < image.size(); i += 3) {
            image[i] = 10;
            image[i + 1] = 10;
            image[i + 2] = 250;
        }
        CKestImage kest;
        kest.m_fLowMean = lowMean;
        EXPECT_EQ(kest.DWTBkgndCorrect(image.data(), width, height, 3), 1);
    }
}

} // namespace
