// Tone tables: saturation, contrast, gamma and per-channel gains; and the
// same curves applied as functions to 16-bit and float frames.
//
// Depths. The tables are of 8-bit levels; a 16-bit or float frame takes the
// curves themselves, sample by sample at its own precision. A level c of the
// 8-bit scale is c x 65535 / 255 at 16 bits and c / 255 at float, whose full
// scale is 1.0 (depthLevel): that is how each fixed level of a curve (the
// contrast table's knee at 128, the contrast curve's mid-grey 127.5) and each
// option given in 8-bit levels moves to another depth. 16-bit results are
// rounded to the nearest level and saturate at 0 and 65535; float results are
// neither rounded nor clipped (values above 1.0, and below 0, are kept).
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
// The table's slope about 128: contrast / 50 up to 50, contrast x 127 / 50 -
// 126 above.
double contrastSlope(int contrast);

// The hosts' contrast: a factor from 0 to kMaxContrastFactor, the curve's
// slope at mid-grey (1 leaves levels alone). Up to 1 a straight line about
// 127.5 (0 is flat grey); above it an S-curve, 127.5 (1 + tanh(a u) / tanh(a))
// with u = (i - 127.5) / 127.5 and a / tanh(a) the factor, which keeps 0 and
// 255 where they are and clips nothing. Entries rounded. The factor must pass
// isContrastFactor.
constexpr double kMaxContrastFactor = 4.0;
void buildContrastCurve(double factor, ToneTable& table);
bool isContrastFactor(double factor);
// The curve's steepness a for a factor above 1 (a / tanh(a) = factor).
double contrastSteepness(double factor);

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

// The depths a pure correction takes beside 8 bits.
bool isToneDepth(int depth); // CV_8U, CV_16U or CV_32F
// The full scale of a depth: 255, 65535, 1.0 for float.
double depthFullScale(int depth);
// A level of the 8-bit scale at a depth: level x full scale / 255 (the level
// itself at 8 bits).
double depthLevel(double level, int depth);

// The tone settings from which applyTone builds its tables (8 bits) or
// evaluates its curves (16 bits, float); each may be absent.
struct ToneSettings {
    std::optional<std::array<int, 3>> gains; // red, green, blue in 1/64 (0 to 255)
    std::optional<float> gamma;              // passes isGammaSetting
    std::optional<double> contrast;          // the hosts' curve: passes isContrastFactor
    std::optional<int> contrastTable;        // the object's table: passes isContrastSetting
    std::optional<int> saturation;           // in 1/128 (0 to 255)
};

// Whether the settings can be applied: each in its range, at most one of
// the contrasts.
bool isToneSettings(const ToneSettings& settings);

// The 8-bit tables of the settings, for applyToneTables.
ToneTables toneTables(const ToneSettings& settings);

// The settings applied to a grey or colour image in place, in
// applyToneTables' order: gains, gamma, contrast, saturation. At 8 bits this
// is applyToneTables of toneTables(settings), entry for entry. At 16 bits and
// float each curve is the table's own formula on the 8-bit scale taken as
// continuous (depthLevel): with t = v / full scale,
//   gain g (1/64):      v x g / 64, floored at 16 bits, as applyGains does
//   gamma:              sign(t) |t|^(1 / gamma)
//   contrast table:     (255 t - 128) x slope + 128, on the 8-bit scale
//   contrast curve:     127.5 (1 + tanh(a u) / tanh(a)), u = (255 t - 127.5) / 127.5
//                       (u x factor up to a factor of 1)
//   saturation s (1/128): grey + s x (v - grey) / 128, grey being OpenCV's
//                       grey conversion of the pixel after the other curves
//                       (floor division by 128 at 16 bits, as the table does)
// composed in double for each sample and rounded once at 16 bits (the gain
// floored first, the saturation last). Colour is blue, green, red, or red,
// green, blue with redFirst.
void applyTone(cv::Mat& image, const ToneSettings& settings, bool redFirst = false);

// The tone tables as an operation ("tone"): gains, gamma, contrast and
// saturation given as factors, built and applied in applyToneTables' order.
Operation toneOperation();

} // namespace kest
