// Pt2FlatFielding with any sizes, channel counts, pixels, and null or real
// buffers and gain maps (a map of exactly width x height x 3 floats). A
// refusal writes nothing; an accepted call writes a gain between 0 and 255
// for every sample, reads the buffer only and uses no member of the object.
#include <cmath>

#include "fuzz_support.hpp"

using kest::fuzz::check;
using kest::testing::ObjectState;
using kest::testing::stateOf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kest::fuzz::Reader in(data, size);
    kest::fuzz::BufferCall call = kest::fuzz::readBufferCall(in, 2048, 1 << 18);
    const bool mapNull = (call.flags & 2) != 0;
    kest::fuzz::Block<float> map = kest::fuzz::patternedGainMap(call);
    const size_t samples = map.size();
    const std::vector<float> mapBefore = map.contents();

    auto image = kest::fuzz::primedObject(call);
    const ObjectState before = stateOf(*image);
    const std::vector<unsigned char> original = call.buffer.contents();
    const int result = image->Pt2FlatFielding(call.pixels(), mapNull ? nullptr : map.get(), call.width,
                                              call.height, call.channels);
    const ObjectState after = stateOf(*image);
    check(call.buffer.holds(original), "Pt2FlatFielding only reads the buffer");
    check(after == before, "Pt2FlatFielding changes no member");
    if (mapNull || kest::fuzz::refusesColourCall(call)) {
        kest::fuzz::checkRefusal(result,
                                 "Pt2FlatFielding refuses null pointers, channels other than 3 and bad sizes",
                                 map.holds(mapBefore), before, after);
        return 0;
    }
    check(result == 1, "Pt2FlatFielding accepts every three-channel buffer");
    for (size_t i = 0; i < samples; ++i) {
        const float gain = map.get()[i];
        // A channel mean of at most 255 over a sample of at least 1.
        check(std::isfinite(gain) && gain >= 0 && gain <= 255, "every gain lies between 0 and 255");
    }
    return 0;
}
