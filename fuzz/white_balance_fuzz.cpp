// WhiteBalace with any sizes, pixels and null or real pointers (each gain
// output one byte of its own). A refusal writes nothing; the buffer is only
// read; a result of 0 leaves the gains and colour means alone; gains follow
// from the means; a second object gives the same answer.
#include <algorithm>

#include "fuzz_support.hpp"

using kest::fuzz::check;
using kest::testing::ObjectState;
using kest::testing::stateOf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kest::fuzz::Reader in(data, size);
    kest::fuzz::BufferCall call = kest::fuzz::readBufferCall(in, 1200, 1 << 18, 3);
    kest::fuzz::Block<unsigned char> gains[3] = {kest::fuzz::Block<unsigned char>(1),
                                                 kest::fuzz::Block<unsigned char>(1),
                                                 kest::fuzz::Block<unsigned char>(1)};
    for (int i = 0; i < 3; ++i)
        gains[i].get()[0] = static_cast<unsigned char>(0xA5 + i);
    bool gainNull[3];
    for (int i = 0; i < 3; ++i)
        gainNull[i] = (call.flags >> (1 + i) & 1) != 0;
    auto gain = [&](int i) { return gainNull[i] ? nullptr : gains[i].get(); };

    auto image = kest::fuzz::primedObject(call);
    const ObjectState before = stateOf(*image);
    const std::vector<unsigned char> original = call.buffer.contents();
    const int result = image->WhiteBalace(gain(0), gain(1), gain(2), call.pixels(), call.width, call.height);
    const ObjectState after = stateOf(*image);
    check(call.buffer.holds(original), "WhiteBalace only reads the buffer");
    const bool gainsUntouched =
        gains[0].get()[0] == 0xA5 && gains[1].get()[0] == 0xA6 && gains[2].get()[0] == 0xA7;

    if (call.bufferNull || gainNull[0] || gainNull[1] || gainNull[2] || !call.sizeValid) {
        kest::fuzz::checkRefusal(result, "WhiteBalace refuses null pointers and bad sizes", gainsUntouched,
                                 before, after);
        return 0;
    }
    check(kest::fuzz::sameTables(after, before), "WhiteBalace leaves the tables alone");
    if (result == 0) {
        check(gainsUntouched, "a white balance that finds nothing writes no gain");
        check(after.means == before.means, "a white balance that finds nothing keeps the colour means");
    } else {
        check(result == 1, "WhiteBalace answers 0 or 1");
        const double means[3] = {image->m_dMeanR, image->m_dMeanG, image->m_dMeanB};
        const double top = std::max({means[0], means[1], means[2]});
        for (int i = 0; i < 3; ++i) {
            check(means[i] >= 1 && means[i] <= 255 && means[i] == static_cast<int>(means[i]),
                  "colour means are whole levels of at least 1");
            const int expected = std::min(255, static_cast<int>(64 * top / means[i]));
            check(gains[i].get()[0] == expected, "each gain is 64 x largest mean / mean, at most 255");
        }
    }

    // A second object from the same start answers alike: nothing depends on
    // memory the call did not set.
    auto twin = kest::fuzz::primedObject(call);
    unsigned char twinGains[3] = {0xA5, 0xA6, 0xA7};
    check(twin->WhiteBalace(&twinGains[0], &twinGains[1], &twinGains[2], call.pixels(), call.width,
                            call.height) == result,
          "a second object gives the same result");
    check(stateOf(*twin).sameValues(stateOf(*image)), "a second object ends in the same state");
    for (int i = 0; i < 3; ++i)
        check(twinGains[i] == gains[i].get()[0], "a second object writes the same gains");
    return 0;
}
