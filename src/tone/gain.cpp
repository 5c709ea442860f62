// The per-channel gain tables, gains in 1/64.
#include "tone/tone.hpp"

namespace kest {

void buildGainTable(int gain, ToneTable& table)
{
    for (int i = 0, product = 0; i < 256; ++i, product += gain) {
        const int level = product / 64;
        table[i] = static_cast<unsigned char>(level < 255 ? level : 255);
    }
}

} // namespace kest
