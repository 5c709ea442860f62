// Tone tables: saturation, contrast, gamma and per-channel gains.
#pragma once

#include <cstddef>

namespace kest {

using ToneTable = unsigned char[256];

// Entry a * 256 + b = clamp(a + floor(factor * (b - a) / 128), 0, 255), for a
// factor in 1/128 (0 to 255). table holds kSaturationTableSize bytes.
void buildSaturationTable(int factor, unsigned char* table);

// Contrast setting 0 to 100 (50 leaves levels alone), one that passes
// isContrastSetting.
void buildContrastTable(int contrast, ToneTable& table);
bool isContrastSetting(int contrast);

// Entry i = trunc(i^(1/gamma) / (255^(1/gamma) / 255)), for a gamma that
// passes isGammaSetting: within [0.2, 1.5] (single-precision bounds), not
// just a number.
void buildGammaTable(float gamma, ToneTable& table);
bool isGammaSetting(float gamma);

// Entry i = min(255, floor(i * gain / 64)), for a gain in 1/64.
void buildGainTable(int gain, ToneTable& table);

} // namespace kest
