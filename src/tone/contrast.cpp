// The contrast table: a slope about level 128.
#include <opencv2/core.hpp>

#include "tone/tone.hpp"

namespace kest {

bool isContrastSetting(int contrast)
{
    return contrast >= 0 && contrast <= 100;
}

double contrastSlope(int contrast)
{
    // Above 50 the slope jumps from 1 to about 3.54 and reaches 128 at 100.
    return contrast <= 50 ? contrast / 50.0 : contrast * 127 / 50.0 - 126;
}

void buildContrastTable(int contrast, ToneTable& table)
{
    CV_Assert(isContrastSetting(contrast));
    const double slope = contrastSlope(contrast);
    for (int i = 0; i < 256; ++i) {
        const int n = static_cast<int>((i - 128) * slope + 128.5);
        table[i] = static_cast<unsigned char>(n >= 255 ? 255 : n <= 0 ? 0 : n);
    }
}

} // namespace kest
