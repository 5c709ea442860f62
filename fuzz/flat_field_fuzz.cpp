// DFTFlatFielding with any sizes, channel counts, pixels, and null or real
// buffers and gain maps (a map of exactly width x height x 3 floats). A
// refusal writes nothing; the buffer is only read; a result of 0 leaves the
// map as it was; a written map holds finite positive gains; a second object
// (and so any cache shared between objects) gives the same map.
#include <cmath>

#include "fuzz_support.hpp"

using kest::fuzz::check;
using kest::testing::ObjectState;
using kest::testing::stateOf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kest::fuzz::Reader in(data, size);
    kest::fuzz::BufferCall call = kest::fuzz::readBufferCall(in, 1024, 1 << 16);
    const bool mapNull = (call.flags & 2) != 0;
    kest::fuzz::Block<float> map = kest::fuzz::patternedGainMap(call);
    const size_t samples = map.size();
    const std::vector<float> mapBefore = map.contents();
    float* const mapArg = mapNull ? nullptr : map.get();

    auto image = kest::fuzz::primedObject(call);
    const ObjectState before = stateOf(*image);
    const std::vector<unsigned char> original = call.buffer.contents();
    const int result = image->DFTFlatFielding(call.pixels(), mapArg, call.width, call.height, call.channels);
    const ObjectState after = stateOf(*image);
    check(call.buffer.holds(original), "DFTFlatFielding only reads the buffer");

    if (mapNull || kest::fuzz::refusesColourCall(call)) {
        kest::fuzz::checkRefusal(result,
                                 "DFTFlatFielding refuses null pointers, channels other than 3 and bad sizes",
                                 map.holds(mapBefore), before, after);
        return 0;
    }
    check(kest::fuzz::sameTables(after, before), "DFTFlatFielding leaves the tables alone");
    if (result == 0) {
        check(map.holds(mapBefore), "a flat fielding that fails writes no gain");
    } else {
        check(result == 1, "DFTFlatFielding answers 0 or 1");
        for (size_t i = 0; i < samples; ++i)
            check(std::isfinite(map.get()[i]) && map.get()[i] > 0, "every gain is finite and positive");
    }

    auto twin = kest::fuzz::primedObject(call);
    kest::fuzz::Block<float> twinMap(samples);
    std::memcpy(twinMap.get(), mapBefore.data(), samples * sizeof(float));
    check(twin->DFTFlatFielding(call.pixels(), twinMap.get(), call.width, call.height, call.channels) ==
              result,
          "a second object gives the same result");
    check(twinMap.holds(map.contents()), "a second object writes the same map");
    check(stateOf(*twin).sameValues(after), "a second object ends in the same state");
    return 0;
}
