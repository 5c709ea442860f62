// The white balance as an operation: its options, and the estimate applied
// to the frame through the gain tables (at 16 bits and float, their rule).
#include <cstdio>

#include "balance/balance.hpp"

namespace kest {

// Declares the white balance's options, turns their parsed values into BalanceOptions and runs the
// balance on a frame. balanceOperation ties the option list to balanceFrame, which has
// whiteBalance estimate the gains, multiplies them into the frame's own image through applyGains
// and then reports them. When there is no estimate it returns a failure with noBalanceReason's
// text instead, before any gain is applied. The option names here must match the keys
// balanceOptionsFrom looks up. Gains are held in 64ths throughout, so a stored 64 means ×1.
std::vector<OptionSpec> balanceOptionSpecs(const std::string& what)
{
    // The test is the one in measure: at clip 210, blue 200, green 250 and red 205 still counts,
    // while red 220 in its place drops the pixel. The level stays on the 8-bit scale at every
    // depth; against a full scale of 65535, colourTemperature turns 210 into 53970.
    OptionSpec clip;
    clip.name = "clip";
    clip.type = OptionType::Integer;
    clip.low = 0;
    clip.high = 255;
    clip.defaultValue = kClipLevel;
    clip.valueName = "LEVEL";
    clip.help = "Clip level of " + what +
                ", 0 to 255: a pixel whose blue, or whose green and red both, lie above it is not measured "
                "(raise it for bright slides under bluish light)";
    OptionSpec fallback;
    fallback.name = "fallback";
    fallback.type = OptionType::Choice;
    fallback.words = {"none", "grey-world", "white-patch"};
    fallback.defaultValue = "none";
    fallback.valueName = "METHOD";
    fallback.help = "When " + what +
                    " finds no bright region to measure: none (fail), grey-world (take the mean of every "
                    "pixel as grey) or white-patch (take the brightest 1 % as white)";
    OptionSpec floor;
    floor.name = "floor";
    floor.type = OptionType::Integer;
    floor.low = 0;
    floor.high = 255;
    // At 0, reachesFloor holds for means of any brightness, so the floor rejects nothing.
    floor.defaultValue = 0;
    floor.valueName = "LEVEL";
    floor.help = "Darkest level, 0 to 255, that the bright regions of " + what +
                 " must reach in their brightest channel: darker ones (a dark frame's noise) count as none, "
                 "and the fallback decides (0 takes any)";
    OptionSpec estimate;
    estimate.name = "estimate";
    estimate.type = OptionType::Choice;
    estimate.words = {"bright-regions", "shades-of-grey", "white-point"};
    estimate.defaultValue = "bright-regions";
    estimate.valueName = "METHOD";
    estimate.help =
        "What " + what +
        " measures: bright-regions (the cores of the large bright regions, taken as white), "
        "shades-of-grey (every pixel without a saturated channel, by its mean of sixth powers) or "
        "white-point (each channel's brightest level; a channel clipped at the top takes its white from "
        "the others, by how far below their whites their brightest samples lie, or from the colour of "
        "the frame's edges where those agree with the other two, and no higher than what the pixels just "
        "below "
        "its top give where a coloured object crowds it); the last two refuse only "
        "black frames, and "
        "clip, fallback and floor are the bright regions'";
    return {estimate, clip, fallback, floor};
}

// Both parse results are dereferenced without a check, so the values must already be limited to
// the words listed in balanceOptionSpecs. A word added there needs its enumerator in the parser's
// loop too.
BalanceOptions balanceOptionsFrom(const OptionValues& values)
{
    BalanceOptions options;
    options.clip = int(values.at("clip").whole());
    options.fallback = *parseBalanceFallback(values.at("fallback").word());
    options.floor = int(values.at("floor").whole());
    options.estimate = *parseBalanceEstimate(values.at("estimate").word());
    return options;
}

std::string noBalanceReason(const std::string& what, const BalanceOptions& options)
{
    // The floor is named only when one is set: with floor 20 the text gains ": its bright regions
    // stay below the floor 20".
    std::string reason =
        "no bright region found for " + what + " (the frame is black or too dark" +
        (options.floor > 0 ? ": its bright regions stay below the floor " + std::to_string(options.floor)
                           : std::string()) +
        ", or its bright parts are clipped white)";
    // Advice is given only while no fallback is chosen, and raising the clip is suggested only
    // below 255, the top of its range.
    if (options.fallback == BalanceFallback::None)
        reason += std::string("; the fallback grey-world or white-patch balances it all the same") +
                  (options.clip < 255 ? ", a higher clip measures brighter pixels" : "");
    return reason;
}

void reportBalance(const Balance& balance, Report& report)
{
    const Gains& g = balance.gains;
    // Division by 64.0 keeps the fraction: a stored 96 is reported as 1.5.
    report.set("gains", colourMembers(g.red / 64.0, g.green / 64.0, g.blue / 64.0));
    // The same gains as undivided 64ths, the exact whole numbers that are applied.
    report.set("gains_64", Members{{"red", int(g.red)}, {"green", int(g.green)}, {"blue", int(g.blue)}});
    const ColourMeans& m = balance.means;
    report.set("means", colourMembers(m.red, m.green, m.blue));
    report.set("method", balanceMethodName(balance.method));
}

namespace {

Report balanceFrame(OperationFrame& frame, const OptionValues& values, const Resources&)
{
    const int depth = frame.image.depth();
    const BalanceOptions options = balanceOptionsFrom(values);
    OtsuStats stats{};
    const std::optional<Balance> balance = whiteBalance(frame.image, stats, options);
    // Leaving here keeps applyGains from running without an estimate.
    if (!balance)
        return Report::failed(noBalanceReason("the white balance", options));
    applyGains(frame.image, balance->gains);
    Report report;
    reportBalance(*balance, report);
    const Gains& g = balance->gains;
    const ColourMeans& m = balance->means;
    char text[192];
    // Means in the frame's units: whole levels, or float's fractions of 1.
    // The white point's are the white levels it found.
    const bool levels = balance->method == BalanceMethod::WhitePoint;
    // Float means are fractions of 1 and need the four decimals: 0.4312 would print as 0 with
    // %.0f. Both formats take the same arguments in the same order, so a change to one must be
    // made to the other. The bright regions' name is put in the singular to read "bright-region
    // means".
    std::snprintf(text, sizeof text,
                  depth == CV_32F ? "R ×%.2f G ×%.2f B ×%.2f (%s %s R %.4f G %.4f B %.4f)"
                                  : "R ×%.2f G ×%.2f B ×%.2f (%s %s R %.0f G %.0f B %.0f)",
                  g.red / 64.0, g.green / 64.0, g.blue / 64.0,
                  balance->method == BalanceMethod::BrightRegions ? "bright-region"
                                                                  : balanceMethodName(balance->method),
                  levels ? "levels" : "means", m.red, m.green, m.blue);
    report.summary = text;
    return report;
}

} // namespace

Operation balanceOperation()
{
    Operation operation;
    operation.name = "balance";
    operation.summary = "White balance: gains from the frame's white (its bright regions, or each channel's "
                        "white level), applied to every pixel";
    operation.input = InputForm::Colour;
    operation.options = balanceOptionSpecs("the white balance");
    // The same three depths isBalanceColour accepts; balanceFrame's choice of format relies on
    // CV_32F being the only one with fractional means.
    operation.depths = {CV_8U, CV_16U, CV_32F};
    operation.run = balanceFrame;
    return operation;
}

} // namespace kest
