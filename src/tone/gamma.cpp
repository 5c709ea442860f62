// The gamma table: 255 * (i / 255)^(1 / gamma), truncated.
#include <cmath>

#include "frame/facade.hpp"
#include "tone/tone.hpp"

namespace kest {

bool buildGammaTable(float gamma, ToneTable& table)
{
    // Written so that a gamma that is not a number fails too.
    if (!(gamma >= 0.2f && gamma <= 1.5f))
        return false;
    const double exponent = 1.0 / gamma;
    const double top = std::pow(255.0, exponent) / 255.0;
    // Truncated, not rounded, and not clamped: the top entry may come out 254.
    for (int i = 0; i < 256; ++i)
        table[i] =
            static_cast<unsigned char>(static_cast<int>(std::pow(static_cast<double>(i), exponent) / top));
    return true;
}

} // namespace kest

int CKestImage::MatrixGamma(float fGamma)
{
    return kest::buildGammaTable(fGamma, m_byGamma) ? 1 : 0;
}
