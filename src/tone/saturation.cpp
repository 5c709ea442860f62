// The saturation table: moves a level a toward (or past) a level b by factor / 128.
#include "tone/tone.hpp"

namespace kest {

namespace {
// Floor division by 128: the table rounds toward minus infinity, so (0, 255)
// and (255, 0) both give 127 at a factor of 64.
int floorDiv128(int value)
{
    return value >= 0 ? value / 128 : -((-value + 127) / 128);
}
} // namespace

void buildSaturationTable(int factor, unsigned char* table)
{
    for (int a = 0; a < 256; ++a) {
        unsigned char* row = table + a * 256;
        int product = -factor * a; // factor * (b - a), one addition per entry
        for (int b = 0; b < 256; ++b, product += factor) {
            const int value = a + floorDiv128(product);
            row[b] = static_cast<unsigned char>(value <= 0 ? 0 : value >= 255 ? 255 : value);
        }
    }
}

} // namespace kest
