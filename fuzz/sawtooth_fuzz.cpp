// DispelSawtooth with any sizes, channel counts, pixels and a null or real
// buffer. It blurs buffers of 1, 3 or 4 channels and refuses every other
// count, null buffers and bad sizes without touching them; it uses no member
// of the object; a uniform buffer stays as it was; a second call on the same
// bytes gives the same bytes.
#include "fuzz_support.hpp"

using kest::fuzz::check;
using kest::testing::ObjectState;
using kest::testing::stateOf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kest::fuzz::Reader in(data, size);
    kest::fuzz::BufferCall call = kest::fuzz::readBufferCall(in, 1024, 1 << 18);
    auto image = kest::fuzz::primedObject(call);
    const ObjectState before = stateOf(*image);
    const std::vector<unsigned char> original = call.buffer.contents();
    const int result = image->DispelSawtooth(call.pixels(), call.width, call.height, call.channels);
    const ObjectState after = stateOf(*image);
    check(after == before, "DispelSawtooth changes no member");
    const bool channelsHandled = call.channels == 1 || call.channels == 3 || call.channels == 4;
    if (call.bufferNull || !channelsHandled || !call.sizeValid) {
        kest::fuzz::checkRefusal(result,
                                 "DispelSawtooth refuses null buffers, other channel counts and bad sizes",
                                 call.buffer.holds(original), before, after);
        return 0;
    }
    check(result == 1, "DispelSawtooth blurs every buffer of 1, 3 or 4 channels");
    // A buffer whose pixels are all alike (every pixel the first one) stays so.
    const size_t pixel = call.channels;
    bool uniform = true;
    for (size_t i = pixel; i < original.size() && uniform; ++i)
        uniform = original[i] == original[i % pixel];
    if (uniform)
        check(call.buffer.holds(original), "a uniform buffer stays as it was");

    kest::fuzz::Block<unsigned char> copy(original.size());
    std::memcpy(copy.get(), original.data(), original.size());
    check(image->DispelSawtooth(copy.get(), call.width, call.height, call.channels) == 1,
          "a second call succeeds");
    check(copy.holds(call.buffer.contents()), "the same bytes blur to the same bytes");
    return 0;
}
