// What the fuzz targets share: reading arguments from the fuzzer's bytes,
// buffers of exactly the size the arguments describe, and the checks that
// turn a broken promise into a crash the fuzzer keeps.
//
// An input reads front to back: a header of fixed fields (missing bytes read
// as 0), then the pixels, repeated over the whole buffer.
//   width  : 2 bytes, little endian     height : 2 bytes
//   channels : 1 byte                   flags  : 1 byte (which pointers are
//                                       null; bit 7: members set by the host)
//   extra  : 4 bytes: the members' bit pattern under bit 7
//   pixels : the rest
// A side whose high byte is 0xFF is taken from the table of sides that a size
// check must refuse or that sit on an edge; any other value v gives 1 + v % maxSide.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "KestImage.h"
#include "support/object_state.hpp"

namespace kest::fuzz {

// Stops the run as a crash, with the reason, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

inline void check(bool condition, const char* what)
{
    if (!condition)
        fail(what);
}

class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte()
    {
        return pos_ < size_ ? data_[pos_++] : 0;
    }
    uint16_t u16()
    {
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | byte() << 8);
    }
    uint32_t u32()
    {
        const uint32_t low = u16();
        return low | static_cast<uint32_t>(u16()) << 16;
    }
    // Whatever is left, for the pixels.
    const uint8_t* rest() const
    {
        return data_ + pos_;
    }
    size_t restSize() const
    {
        return pos_ < size_ ? size_ - pos_ : 0;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Sides that no size check may let through (or that sit on its edge): zero,
// negative, the largest ints, and factors whose products overflow an int.
inline constexpr int kOddSides[] = {0,     -1,    -2,      INT_MIN,    INT_MAX, INT_MAX - 1, 46341, -46341,
                                    65536, 65535, 1 << 30, -(1 << 30), 100000,  715827883,   2,     1};
// Channel counts: the ones operations accept, the ones they refuse, and
// the edge of what an OpenCV matrix can hold.
inline constexpr int kChannelCounts[] = {3, 1, 4, 2, 5, 0, -1, -3, INT_MIN, INT_MAX, 512, 513, 3, 3, 1, 4};

inline int readSide(Reader& in, int maxSide)
{
    const uint16_t v = in.u16();
    if ((v >> 8) == 0xFF)
        return kOddSides[(v & 0xFF) % (sizeof kOddSides / sizeof kOddSides[0])];
    return 1 + v % maxSide;
}

inline int readChannels(Reader& in)
{
    return kChannelCounts[in.byte() % (sizeof kChannelCounts / sizeof kChannelCounts[0])];
}

// The library's size rule, restated here so that the fuzzer does not trust
// the function it tests.
inline bool sizeAccepted(long long width, long long height, long long channels)
{
    return width > 0 && height > 0 && channels > 0 && width * height <= INT_MAX &&
           width * height * channels <= INT_MAX;
}

// A heap block of exactly n elements (n may be 0), so that AddressSanitizer
// reports the first element read or written past it.
template <typename T> class Block
{
public:
    Block() = default;
    explicit Block(size_t n) : data_(new T[n]), size_(n) {}
    T* get() const
    {
        return data_.get();
    }
    size_t size() const
    {
        return size_;
    }
    std::vector<T> contents() const
    {
        return std::vector<T>(data_.get(), data_.get() + size_);
    }
    bool holds(const std::vector<T>& values) const
    {
        return values.size() == size_ &&
               (size_ == 0 || std::memcmp(data_.get(), values.data(), size_ * sizeof(T)) == 0);
    }

private:
    std::unique_ptr<T[]> data_;
    size_t size_ = 0;
};

// The arguments of one buffer operation.
struct BufferCall {
    int width = 0, height = 0, channels = 0;
    uint8_t flags = 0;
    uint32_t extra = 0;
    // The size rule holds (channels as the target says) and the buffer has
    // that size. A size too large to allocate comes with a null buffer and
    // counts as not valid: the call must refuse it for the null pointer.
    bool sizeValid = false;
    Block<unsigned char> buffer; // empty block when the buffer pointer is null
    bool bufferNull = true;

    unsigned char* pixels() const
    {
        return bufferNull ? nullptr : buffer.get();
    }
};

// A gain map for a call: three floats per pixel when the call describes a
// colour buffer it may fill, else a small block it must not touch. Filled
// with a pattern no gain takes, so that any write shows.
inline Block<float> patternedGainMap(const BufferCall& call)
{
    const size_t samples = call.sizeValid && call.channels == 3 ? call.buffer.size() : 16;
    Block<float> map(samples);
    for (size_t i = 0; i < samples; ++i)
        map.get()[i] = -1.0f - static_cast<float>(i);
    return map;
}

// Reads a call. fixedChannels > 0 is the channel count of an operation that
// has no channel argument. Buffers over maxBytes are made smaller (width,
// then height) so that a run stays fast; a buffer whose sizes the rule
// refuses is a small block the call must not touch.
inline BufferCall readBufferCall(Reader& in, int maxSide, size_t maxBytes, int fixedChannels = 0)
{
    BufferCall call;
    call.width = readSide(in, maxSide);
    call.height = readSide(in, maxSide);
    const int channels = readChannels(in);
    call.channels = fixedChannels > 0 ? fixedChannels : channels;
    call.flags = in.byte();
    call.extra = in.u32();
    call.sizeValid = sizeAccepted(call.width, call.height, call.channels);
    call.bufferNull = (call.flags & 1) != 0;
    // A null buffer keeps its sizes, however large: only the pointer is refused.
    if (call.sizeValid && !call.bufferNull) {
        const size_t row = static_cast<size_t>(call.width) * call.channels;
        if (row > maxBytes)
            call.width = static_cast<int>(std::max<size_t>(1, maxBytes / call.channels));
        const size_t rowBytes = static_cast<size_t>(call.width) * call.channels;
        if (rowBytes * call.height > maxBytes)
            call.height = static_cast<int>(std::max<size_t>(1, maxBytes / rowBytes));
        // One pixel of more channels than fit: only the null buffer is left.
        if (rowBytes > maxBytes) {
            call.sizeValid = false;
            call.bufferNull = true;
        }
    }
    const size_t bytes = call.sizeValid && !call.bufferNull
                             ? static_cast<size_t>(call.width) * call.height * call.channels
                             : 16;
    call.buffer = Block<unsigned char>(bytes);
    const uint8_t* pixels = in.rest();
    const size_t n = in.restSize();
    for (size_t i = 0; i < bytes; ++i)
        call.buffer.get()[i] = n ? pixels[i % n] : static_cast<unsigned char>(i * 37);
    return call;
}

// What the colour operations refuse: a null buffer, a channel count other
// than 3, or sizes the rule refuses.
inline bool refusesColourCall(const BufferCall& call)
{
    return call.bufferNull || call.channels != 3 || !call.sizeValid;
}

// A refused call answers 0, writes nothing (untouched: whatever it could have
// written still holds what it held) and changes no member.
inline void checkRefusal(int result, const char* rule, bool untouched, const testing::ObjectState& before,
                         const testing::ObjectState& after)
{
    check(result == 0, rule);
    check(untouched, "a refusal writes nothing");
    check(after == before, "a refusal changes no member");
}

// The tone tables and the saturation block, which no correction touches.
inline bool sameTables(const testing::ObjectState& a, const testing::ObjectState& b)
{
    return a.gamma == b.gamma && a.contrast == b.contrast && a.gainR == b.gainR && a.gainG == b.gainG &&
           a.gainB == b.gainB && a.saturation == b.saturation && a.saturationBlock == b.saturationBlock;
}

// An object with every member set, so that a change to any of them shows.
// With flag bit 7 the colour means and Otsu statistics are what a host might
// have left in these public members: any bit pattern (NaN, infinities,
// negative, huge) taken from the call's extra bytes.
inline std::unique_ptr<CKestImage> primedObject(const BufferCall& call)
{
    auto image = std::make_unique<CKestImage>();
    kest::testing::primeObject(*image);
    if (call.flags & 0x80) {
        float value;
        std::memcpy(&value, &call.extra, sizeof value);
        image->m_fLowMean = value;
        image->m_fHighMean = -value;
        image->m_fMean = value * 3;
        image->m_dMeanB = value;
        image->m_dMeanG = -static_cast<double>(value);
        image->m_dMeanR = static_cast<double>(value) * 1e300;
        image->m_dMeanA = value;
    }
    return image;
}

} // namespace kest::fuzz
