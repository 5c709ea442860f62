// DWTBkgndCorrect with any sizes, channel counts, pixels and a null or real
// buffer. Sides run up to 4200 so that the wavelet route (larger side above
// 256) with and without a margin, and sides of exactly 2^L, all come up. A
// refusal touches nothing; an accepted call leaves the tables alone and a
// second object corrects the same buffer to the same bytes.
#include "fuzz_support.hpp"

using kest::fuzz::check;
using kest::testing::ObjectState;
using kest::testing::stateOf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kest::fuzz::Reader in(data, size);
    kest::fuzz::BufferCall call = kest::fuzz::readBufferCall(in, 4200, 1 << 18);
    auto image = kest::fuzz::primedObject(call);
    const ObjectState before = stateOf(*image);
    const std::vector<unsigned char> original = call.buffer.contents();
    const int result = image->DWTBkgndCorrect(call.pixels(), call.width, call.height, call.channels);
    const ObjectState after = stateOf(*image);

    if (kest::fuzz::refusesColourCall(call)) {
        kest::fuzz::checkRefusal(result,
                                 "DWTBkgndCorrect refuses a null buffer, channels other than 3 and bad sizes",
                                 call.buffer.holds(original), before, after);
        return 0;
    }
    check(result == 0 || result == 1, "DWTBkgndCorrect answers 0 or 1");
    check(kest::fuzz::sameTables(after, before), "DWTBkgndCorrect leaves the tables alone");

    auto twin = kest::fuzz::primedObject(call);
    kest::fuzz::Block<unsigned char> copy(original.size());
    std::memcpy(copy.get(), original.data(), original.size());
    check(twin->DWTBkgndCorrect(copy.get(), call.width, call.height, call.channels) == result,
          "a second object gives the same result");
    check(copy.holds(call.buffer.contents()), "a second object corrects to the same bytes");
    check(stateOf(*twin).sameValues(after), "a second object ends in the same state");
    return 0;
}
