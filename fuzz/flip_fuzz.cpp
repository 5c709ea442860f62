// HorzFlip and VertFlip with any sizes, channel counts and pointers: a
// refusal or a zero size touches nothing, an accepted flip moves every pixel
// where a plain reversal puts it, and a second flip restores the buffer.
// Neither reads nor writes the object.
#include "fuzz_support.hpp"

using kest::fuzz::check;
using kest::testing::stateOf;

namespace {

// Writes into a second buffer, so no pixel is overwritten before it is read. Needs positive sizes
// whose product with channels is in.size(); the target has returned for every other call before it
// gets here.
std::vector<unsigned char> reference(const std::vector<unsigned char>& in, int width, int height,
                                     int channels, bool horizontal)
{
    std::vector<unsigned char> out(in.size());
    const size_t w = width, h = height, c = channels;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            // Start of the source pixel, in bytes. With w = 3, h = 2, c = 3, the pixel at x = 0, y
            // = 1 comes from (3 + 2) * 3 = 15 when horizontal and from (0 + 0) * 3 = 0 when
            // vertical.
            const size_t from = horizontal ? (y * w + (w - 1 - x)) * c : ((h - 1 - y) * w + x) * c;
            std::memcpy(&out[(y * w + x) * c], &in[from], c);
        }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kest::fuzz::Reader in(data, size);
    kest::fuzz::BufferCall call = kest::fuzz::readBufferCall(in, 700, 1 << 15);
    // Bit 1 picks the direction; bit 0 is taken for the null pointer and bit 7 for the primed
    // members.
    const bool horizontal = (call.flags & 2) == 0;
    auto image = kest::fuzz::primedObject(call);
    const auto object = stateOf(*image);
    const std::vector<unsigned char> original = call.buffer.contents();

    auto flip = [&] {
        return horizontal ? image->HorzFlip(call.pixels(), call.width, call.height, call.channels)
                          : image->VertFlip(call.pixels(), call.width, call.height, call.channels);
    };
    // sizeAccepted refuses zero too, so sizeValid alone cannot tell a zero size, which succeeds,
    // from an overflowing one, which is refused.
    const bool zeroSize = call.width == 0 || call.height == 0 || call.channels == 0;
    const bool negative = call.width < 0 || call.height < 0 || call.channels < 0;
    const int result = flip();
    const auto after = stateOf(*image);
    check(after == object, "a flip changes no member");
    // A null buffer or a negative side outranks a zero one: 0 x -1 must be refused, while 0 x
    // INT_MAX x 3 with a real buffer must succeed.
    if (call.bufferNull || negative || (!zeroSize && !call.sizeValid)) {
        kest::fuzz::checkRefusal(result, "a flip refuses a null buffer, a negative or an overflowing size",
                                 call.buffer.holds(original), object, after);
        return 0;
    }
    check(result == 1, "a flip with a buffer and sizes that fit succeeds");
    if (zeroSize) {
        check(call.buffer.holds(original), "a flip of zero size touches nothing");
        return 0;
    }
    check(call.buffer.holds(reference(original, call.width, call.height, call.channels, horizontal)),
          "a flip puts every pixel where a plain reversal does");
    check(flip() == 1, "a second flip succeeds");
    check(call.buffer.holds(original), "two flips restore the buffer");
    return 0;
}
