// The contrast table: a slope about level 128.
#include "frame/facade.hpp"
#include "tone/tone.hpp"

namespace kest {

bool buildContrastTable(int contrast, ToneTable& table)
{
    if (contrast > 100)
        return false;
    // Above 50 the slope jumps from 1 to about 3.54 and reaches 128 at 100.
    const double slope = contrast <= 50 ? contrast / 50.0 : contrast * 127 / 50.0 - 126;
    for (int i = 0; i < 256; ++i) {
        const int n = static_cast<int>((i - 128) * slope + 128.5);
        table[i] = static_cast<unsigned char>(n >= 255 ? 255 : n <= 0 ? 0 : n);
    }
    return true;
}

} // namespace kest

int CKestImage::MatrixContrast(unsigned char byContrast)
{
    return kest::buildContrastTable(byContrast, m_byContrast) ? 1 : 0;
}
