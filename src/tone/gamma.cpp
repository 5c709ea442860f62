// The gamma table: 255 * (i / 255)^(1 / gamma), truncated.
#include <cmath>

#include <opencv2/core.hpp>

#include "tone/tone.hpp"

namespace kest {

bool isGammaSetting(float gamma)
{
    // Written so that a gamma that is not a number fails too.
    return gamma >= 0.2f && gamma <= 1.5f;
}

void buildGammaTable(float gamma, ToneTable& table)
{
    CV_Assert(isGammaSetting(gamma));
    const double exponent = 1.0 / gamma;
    const double top = std::pow(255.0, exponent) / 255.0;
    // Truncated, not rounded, and not clamped: the top entry may come out 254.
    for (int i = 0; i < 256; ++i)
        table[i] =
            static_cast<unsigned char>(static_cast<int>(std::pow(static_cast<double>(i), exponent) / top));
}

} // namespace kest
