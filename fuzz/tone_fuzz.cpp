// The object's lifetime and the tone tables: any sequence of constructions,
// copies, assignments (self-assignment too), destructions and table builds
// over three objects, with any setting, gammas of every bit pattern among
// them. Each step may change only what it owns; AddressSanitizer and
// LeakSanitizer watch the saturation blocks.
#include "fuzz_support.hpp"

using kest::fuzz::check;
using kest::testing::ObjectState;
using kest::testing::stateOf;
using kest::testing::tableOf;

namespace {

// The block pointer is checked on its own; the other values are compared with a second new object,
// so their defaults need not be spelled out here.
void checkFresh(const CKestImage& image)
{
    CKestImage reference;
    const ObjectState state = stateOf(image);
    check(state.saturationBlock == nullptr, "a new object has no saturation table");
    check(state.sameValues(stateOf(reference)), "every new object starts alike");
    for (unsigned char v : state.gamma)
        check(v == 0, "a new object's tables start at 0");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kest::fuzz::Reader in(data, size);
    std::unique_ptr<CKestImage> pool[3];
    // Each step takes at least one byte, and arguments missing at the end of the input read as 0.
    for (int step = 0; step < 64 && in.restSize() > 0; ++step) {
        // One byte holds both slots and the action: 100 gives image 100 % 3 = 1, other 33 % 3 = 0
        // and action 11 % 8 = 3, a destruction.
        const uint8_t op = in.byte();
        std::unique_ptr<CKestImage>& image = pool[op % 3];
        std::unique_ptr<CKestImage>& other = pool[op / 3 % 3];
        const int action = op / 9 % 8;
        if (action == 0) {
            image = std::make_unique<CKestImage>();
            checkFresh(*image);
            continue;
        }
        if (action == 1) {
            if (!other)
                continue;
            const ObjectState source = stateOf(*other);
            // The copy is complete before the slot's old object goes, so image and other may be
            // the same slot.
            auto copy = std::make_unique<CKestImage>(*other);
            check(stateOf(*copy).sameValues(source), "a copy holds the source's values");
            check(!source.saturationBlock || copy->m_pbySaturation != source.saturationBlock,
                  "a copy has a saturation block of its own");
            image = std::move(copy);
            continue;
        }
        if (action == 3) {
            image.reset();
            continue;
        }
        // Actions 0, 1 and 3 work on an empty slot and are done by now; the rest need an object.
        if (!image)
            continue;
        const ObjectState before = stateOf(*image);
        // Starts as the state before; each table build then replaces just the fields it may
        // change, and the comparison after the switch catches a change in the others. After a
        // refusal nothing is replaced, so the state must be as before.
        ObjectState expected = before;
        switch (action) {
        case 2: {
            if (!other)
                continue;
            const ObjectState source = stateOf(*other);
            CKestImage& result = (*image = *other);
            check(&result == image.get(), "assignment returns the target");
            const ObjectState after = stateOf(*image);
            check(after.sameValues(source), "assignment copies every value");
            // Two slots never own one object, so equal pointers mean self-assignment.
            if (image == other)
                check(after == before, "self-assignment changes nothing");
            else if (source.saturationBlock && before.saturationBlock)
                check(after.saturationBlock == before.saturationBlock,
                      "assignment reuses the target's block");
            else if (source.saturationBlock)
                check(after.saturationBlock != source.saturationBlock, "the target gets a block of its own");
            // Goes on with the next step, past the comparison after the switch, since an
            // assignment may change every value.
            continue;
        }
        case 4: {
            check(image->MatrixSaturation(in.byte()) == 1, "MatrixSaturation always succeeds");
            check(!before.saturationBlock || image->m_pbySaturation == before.saturationBlock,
                  "the saturation block is made once and reused");
            // The first call makes the block, so its pointer and contents are taken from the
            // object as they now are.
            expected.saturationBlock = image->m_pbySaturation;
            expected.saturation = stateOf(*image).saturation;
            break;
        }
        case 5: {
            const unsigned char contrast = in.byte();
            const int result = image->MatrixContrast(contrast);
            check(result == (contrast <= 100 ? 1 : 0), "MatrixContrast refuses above 100 only");
            if (result)
                expected.contrast = tableOf(image->m_byContrast);
            break;
        }
        case 6: {
            const uint32_t bits = in.u32();
            float gamma;
            // Copies the bits unchanged: 0x3F800000 is 1.0 and accepted, while a NaN fails both
            // comparisons below, so 0 is expected.
            std::memcpy(&gamma, &bits, sizeof gamma);
            const int result = image->MatrixGamma(gamma);
            check(result == (gamma >= 0.2f && gamma <= 1.5f ? 1 : 0),
                  "MatrixGamma takes 0.2 to 1.5 and refuses the rest, NaN included");
            if (result) {
                expected.gamma = tableOf(image->m_byGamma);
                check(expected.gamma[0] == 0 && expected.gamma[255] >= 254,
                      "the gamma table spans the levels");
                for (int i = 1; i < 256; ++i)
                    check(expected.gamma[i] >= expected.gamma[i - 1], "the gamma table never falls");
            }
            break;
        }
        // Only action 7 comes here. Separate declarators are evaluated in order, so the bytes are
        // read as r, g, b.
        default: {
            const unsigned char r = in.byte(), g = in.byte(), b = in.byte();
            check(image->MatrixRGB(r, g, b) == 1, "MatrixRGB always succeeds");
            expected.gainR = tableOf(image->m_byGainR);
            expected.gainG = tableOf(image->m_byGainG);
            expected.gainB = tableOf(image->m_byGainB);
            // A gain of 64 is unity: r = 64 must leave level 64 as it is, and r = 128 must double
            // it to 128.
            check(expected.gainR[64] == r && expected.gainG[64] == g && expected.gainB[64] == b,
                  "gain tables map 64 to the gain");
            break;
        }
        }
        check(stateOf(*image) == expected, "a table build changes its own table and nothing else");
    }
    return 0;
}
