// The tone tables as an operation: built from the options and applied (at
// 16 bits and float, their curves).
#include <cmath>

#include "tone/tone.hpp"

namespace kest {

namespace {

// Gains and saturation are given as factors; the tables take 1/64 and 1/128.
constexpr double kMaxGain = 255.0 / 64.0;
// The largest factor that still rounds to a setting of 255; 2.0 would give 256, which
// isToneSettings rejects.
constexpr double kMaxSaturation = 255.0 / 128.0;

// Turns each option that is given into a setting and leaves the others absent, then applies them
// all in one call. The report carries the values after rounding to the tables' units, not the ones
// typed in. Both failures return before the image is touched.
Report toneFrame(OperationFrame& frame, const OptionValues& values, const Resources&)
{
    Report report;
    ToneSettings settings;
    const Value& gains = values.at("gains");
    if (!gains.isNone()) {
        // Rounded to the nearest 1/64: a factor of 1.2 becomes 77 and is reported as 1.203125.
        const auto in64 = [](const Value& factor) { return int(std::lround(factor.number() * 64)); };
        const int red = in64(gains.list()[0]), green = in64(gains.list()[1]), blue = in64(gains.list()[2]);
        settings.gains = std::array<int, 3>{red, green, blue};
        report.set("gains", colourMembers(red / 64.0, green / 64.0, blue / 64.0));
    }
    const Value& gamma = values.at("gamma");
    if (!gamma.isNone()) {
        settings.gamma = float(gamma.number());
        // Reported through float, so the value shown is the single-precision one the curve uses.
        report.set("gamma", double(float(gamma.number())));
    }
    const Value& contrast = values.at("contrast");
    const Value& contrastTable = values.at("contrast_table");
    // Caught here to give the user a message; passed on, the pair would fail the assertion in
    // applyTone.
    if (!contrast.isNone() && !contrastTable.isNone())
        return Report::failed("give contrast or contrast_table, not both");
    if (!contrast.isNone()) {
        settings.contrast = contrast.number();
        report.set("contrast", contrast.number());
    }
    if (!contrastTable.isNone()) {
        settings.contrastTable = int(contrastTable.whole());
        report.set("contrast_table", contrastTable.whole());
    }
    const Value& saturation = values.at("saturation");
    if (!saturation.isNone()) {
        // 1.2 x 128 = 153.6 becomes 154, again reported as 1.203125.
        const int setting = int(std::lround(saturation.number() * 128));
        settings.saturation = setting;
        report.set("saturation", setting / 128.0);
    }
    // Tests whether options were given, not whether they have an effect: gains of 1,1,1 pass and
    // run.
    if (!settings.gains && !settings.gamma && !settings.contrast && !settings.contrastTable &&
        !settings.saturation)
        return Report::failed("nothing to do: give gamma, contrast, contrast_table, saturation or gains");
    // 8 bits through the tables, 16 bits and float through their curves.
    applyTone(frame.image, settings);
    return report;
}

} // namespace

// Describes the operation to its host. The option names must match the strings toneFrame looks up,
// and the limits must stay within what isToneSettings accepts after rounding, or a permitted value
// would end in an assertion.
Operation toneOperation()
{
    Operation operation;
    operation.name = "tone";
    operation.summary = "Tone: channel gains, gamma, contrast and saturation through the library's tables";
    operation.input = InputForm::Colour;
    OptionSpec gains;
    gains.name = "gains";
    gains.type = OptionType::Numbers;
    // toneFrame reads three list entries without checking the length, so it depends on this count.
    gains.count = 3;
    gains.low = 0;
    gains.high = kMaxGain;
    gains.valueName = "R,G,B";
    gains.help = "Red, green and blue gains as factors, 0 to 3.98 (1,1,1 keeps)";
    OptionSpec gamma;
    gamma.name = "gamma";
    gamma.type = OptionType::Number;
    // The double 0.2 converts to exactly the 0.2f that isGammaSetting compares with, so the lower
    // limit itself is accepted.
    gamma.low = 0.2;
    gamma.high = 1.5;
    gamma.help = "Gamma, 0.2 to 1.5: below 1 darkens, above 1 brightens the mid tones (1 keeps)";
    OptionSpec contrast;
    contrast.name = "contrast";
    contrast.type = OptionType::Number;
    contrast.low = 0;
    // The same constant bounds isContrastFactor and the search in contrastSteepness, so raising it
    // moves all three together.
    contrast.high = kMaxContrastFactor;
    contrast.help = "Contrast factor about mid-grey, 0 to 4: 1 keeps, below flattens, above steepens "
                    "smoothly (1.2 is gentle) with black and white kept and nothing clipped";
    OptionSpec contrastTable;
    contrastTable.name = "contrast_table";
    contrastTable.type = OptionType::Integer;
    contrastTable.low = 0;
    contrastTable.high = 100;
    contrastTable.help = "The library object's contrast table instead, 0 to 100: 50 keeps, below flattens, "
                         "above steepens sharply (51 is already x 3.5)";
    OptionSpec saturation;
    saturation.name = "saturation";
    saturation.type = OptionType::Number;
    saturation.low = 0;
    saturation.high = kMaxSaturation;
    saturation.help = "Colour saturation factor, 0 (grey) to 1.99 (1 keeps)";
    operation.options = {gains, gamma, contrast, contrastTable, saturation};
    // The same three depths as isToneDepth; one added here alone would fail applyTone's assertion.
    operation.depths = {CV_8U, CV_16U, CV_32F};
    operation.run = toneFrame;
    return operation;
}

} // namespace kest
