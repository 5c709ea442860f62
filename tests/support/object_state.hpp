// Every member of a CKestImage as a value, so that a test or a fuzzer can
// say that a call changed nothing, or that two objects ended alike.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KestImage.h"

namespace kest::testing {

using Table = std::array<unsigned char, 256>;

struct ObjectState {
    Table gamma, contrast, gainR, gainG, gainB;
    const unsigned char* saturationBlock; // compared too: a refused call keeps the block it had
    std::vector<unsigned char> saturation;
    // Bit patterns, so that a NaN compares equal to itself.
    std::array<uint64_t, 4> means;
    std::array<uint32_t, 3> stats;

    bool operator==(const ObjectState& other) const
    {
        return sameValues(other) && saturationBlock == other.saturationBlock;
    }
    bool operator!=(const ObjectState& other) const
    {
        return !(*this == other);
    }

    // Equal members, wherever each object keeps its saturation table.
    bool sameValues(const ObjectState& other) const
    {
        return gamma == other.gamma && contrast == other.contrast && gainR == other.gainR &&
               gainG == other.gainG && gainB == other.gainB &&
               (saturationBlock == nullptr) == (other.saturationBlock == nullptr) &&
               saturation == other.saturation && means == other.means && stats == other.stats;
    }
};

inline Table tableOf(const unsigned char (&table)[256])
{
    Table copy;
    std::memcpy(copy.data(), table, 256);
    return copy;
}

template <typename T> auto bitsOf(T value)
{
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline ObjectState stateOf(const CKestImage& image)
{
    ObjectState state;
    state.gamma = tableOf(image.m_byGamma);
    state.contrast = tableOf(image.m_byContrast);
    state.gainR = tableOf(image.m_byGainR);
    state.gainG = tableOf(image.m_byGainG);
    state.gainB = tableOf(image.m_byGainB);
    state.saturationBlock = image.m_pbySaturation;
    if (image.m_pbySaturation)
        state.saturation.assign(image.m_pbySaturation, image.m_pbySaturation + 256 * 256);
    state.means = {bitsOf(image.m_dMeanB), bitsOf(image.m_dMeanG), bitsOf(image.m_dMeanR),
                   bitsOf(image.m_dMeanA)};
    state.stats = {bitsOf(image.m_fHighMean), bitsOf(image.m_fLowMean), bitsOf(image.m_fMean)};
    return state;
}

// Gives every member a value that no operation would leave there by chance,
// so that a change to any of them shows.
inline void primeObject(CKestImage& image, unsigned char seed = 0)
{
    for (int i = 0; i < 256; ++i) {
        image.m_byGamma[i] = static_cast<unsigned char>(seed + 3 * i + 1);
        image.m_byContrast[i] = static_cast<unsigned char>(seed + 5 * i + 2);
        image.m_byGainR[i] = static_cast<unsigned char>(seed + 7 * i + 3);
        image.m_byGainG[i] = static_cast<unsigned char>(seed + 11 * i + 4);
        image.m_byGainB[i] = static_cast<unsigned char>(seed + 13 * i + 5);
    }
    image.MatrixSaturation(static_cast<unsigned char>(seed + 77));
    image.m_dMeanB = 101.25 + seed;
    image.m_dMeanG = 102.5 + seed;
    image.m_dMeanR = 103.75 + seed;
    image.m_dMeanA = -4.5;
    image.m_fHighMean = 201.125f;
    image.m_fLowMean = 21.375f + seed;
    image.m_fMean = 99.0625f;
}

} // namespace kest::testing
