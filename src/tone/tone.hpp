// Tone tables: saturation, contrast, gamma and per-channel gains.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "frame/frame.hpp"
#include "frame/operation.hpp"

namespace kest {

using ToneTable = unsigned char[256];

// Entry a * 256 + b = clamp(a + floor(factor * (b - a) / 128), 0, 255), for a
// factor in 1/128 (0 to 255). table holds kSaturationTableSize bytes.
void buildSaturationTable(int factor, unsigned char* table);

// Contrast setting 0 to 100 (50 leaves levels alone), one that passes
// isContrastSetting.
void buildContrastTable(int contrast, ToneTable& table);
bool isContrastSetting(int contrast);

// The hosts' contrast: a factor from 0 to kMaxContrastFactor, the curve's
// slope at mid-grey (1 leaves levels alone). Up to 1 a straight line about
// 127.5 (0 is flat grey); above it an S-curve, 127.5 (1 + tanh(a u) / tanh(a))
// with u = (i - 127.5) / 127.5 and a / tanh(a) the factor, which keeps 0 and
// 255 where they are and clips nothing. Entries rounded. The factor must pass
// isContrastFactor.
constexpr double kMaxContrastFactor = 4.0;
void buildContrastCurve(double factor, ToneTable& table);
bool isContrastFactor(double factor);

// Entry i = trunc(i^(1/gamma) / (255^(1/gamma) / 255)), for a gamma that
// passes isGammaSetting: within [0.2, 1.5] (single-precision bounds), not
// just a number.
void buildGammaTable(float gamma, ToneTable& table);
bool isGammaSetting(float gamma);

// Entry i = min(255, floor(i * gain / 64)), for a gain in 1/64.
void buildGainTable(int gain, ToneTable& table);

// The tables a host applies to a frame; each may be absent.
struct ToneTables {
    std::optional<std::array<unsigned char, 256>> gainRed, gainGreen, gainBlue;
    std::optional<std::array<unsigned char, 256>> gamma;
    std::optional<std::array<unsigned char, 256>> contrast;
    std::optional<std::vector<unsigned char>> saturation; // kSaturationTableSize entries
};

// Applies the tables to an 8-bit grey or colour image in place, in this
// order: each channel's gain table, the gamma table, the contrast table, then
// the saturation table, whose row is the pixel's grey level (OpenCV's grey
// conversion of the pixel after the other tables). A grey image takes the
// gamma and contrast tables only. Colour is blue, green, red, or red, green,
// blue with redFirst.
void applyToneTables(cv::Mat& image, const ToneTables& tables, bool redFirst = false);

// The tone tables as an operation ("tone"): gains, gamma, contrast and
// saturation given as factors, built and applied in applyToneTables' order.
Operation toneOperation();

} // namespace kest
