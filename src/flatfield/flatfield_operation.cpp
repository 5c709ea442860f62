// The frequency-domain flat fielding as an operation: each frame's gain map
// measured and applied to it, at the frame's own depth.
#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/core.hpp>

#include "calibration/calibration.hpp"
#include "flatfield/flatfield.hpp"
#include "flatfield/smooth_flat_field.hpp"
#include "frame/levels.hpp"

namespace kest {

namespace {

FlatFieldOptions flatFieldOptionsFrom(const OptionValues& values)
{
    FlatFieldOptions options;
    const Value& cap = values.at("max_gain");
    options.maxGain = cap.isNumber() ? cap.number() : std::numeric_limits<double>::infinity();
    options.mode = *parseFlatFieldMode(values.at("mode").word());
    options.shadingOnly = values.at("shading_only").flag();
    options.greyOwnLevel = values.at("grey_own_level").flag();
    options.balance = balanceOptionsFrom(values);
    return options;
}

// The 8-bit view of the frame the map is measured on, with the factor from
// the frame's units to its own: the frame itself at 8 bits; its colour at
// another depth, or the file's own 16-bit samples when a host brought them to
// 8 bits for the operation (the stretched 8-bit frame would bend the gains).
cv::Mat mapMeasurementView(const OperationFrame& frame, bool fileDepth, double& scale)
{
    if (!fileDepth || frame.original.depth() != CV_16U)
        return measurementView(frame.image, scale);
    return gainMeasurementView(colourChannels(frame.original).colour, scale);
}

Report flatField(OperationFrame& frame, const OptionValues& values, const Resources&)
{
    if (values.at("method") == Value("surface"))
        return smoothFlatFieldFrame(frame, values);
    const FlatFieldOptions options = flatFieldOptionsFrom(values);
    // The map is measured on an 8-bit view (it is smooth) and applied to the
    // samples at their own precision: to the frame at its depth, or to the
    // file's own pixels when they are at hand beside an 8-bit frame. A grey
    // file takes the green gains; alpha is left alone.
    const bool deep = frame.image.depth() != CV_8U;
    const bool fileDepth = !deep && isCalibrationFrame(frame.original);
    double scale = 1;
    const cv::Mat measured = mapMeasurementView(frame, fileDepth, scale);
    if (measured.empty())
        return Report::failed("the frame is black: no illumination to measure");

    cv::Mat gain(measured.size(), CV_32FC3);
    OtsuStats stats{};
    const std::optional<cv::Scalar> found = flatFieldGains(measured, gain, {}, stats, options);
    if (!found)
        return Report::failed(
            noBalanceReason("the white balance that the flat-field map starts from", options.balance));
    Report report;
    double low = 0, high = 0;
    cv::minMaxLoc(gain.reshape(1), &low, &high);
    report.set("gain_range", std::vector<Value>{low, high});
    // Targets in the file's own units.
    const cv::Scalar t = *found / scale;
    report.set("targets", colourMembers(t[2], t[1], t[0]));
    char text[128];
    // Float targets lie near 1.0: whole numbers would say nothing.
    if (frame.image.depth() == CV_32F)
        std::snprintf(text, sizeof text, "gains %.2f to %.2f, targets R %.3f G %.3f B %.3f", low, high, t[2],
                      t[1], t[0]);
    else
        std::snprintf(text, sizeof text, "gains %.2f to %.2f, targets R %.0f G %.0f B %.0f", low, high, t[2],
                      t[1], t[0]);
    report.summary = text;

    // The map in the form of the file it corrects: a grey file's (expanded
    // to colour for the operation at its depth) takes the green gains.
    cv::Mat map = gain;
    if ((fileDepth || deep) && !frame.original.empty() && frame.original.channels() == 1)
        cv::extractChannel(gain, map, 1);
    if (frame.image.depth() == CV_32F) {
        // Float samples keep what the gains lift above 1.0.
        cv::multiply(frame.image, gain, frame.image);
    } else if (fileDepth) {
        frame.fileResult = frame.original.clone();
        applyGainMap(frame.fileResult, map);
    } else {
        applyGainMap(frame.image, gain);
    }
    report.products["gain"] = map;
    return report;
}

} // namespace

Operation flatFieldOperation()
{
    Operation operation;
    operation.name = "flatfield";
    operation.summary =
        "Flat field: each frame's uneven illumination measured (frequency domain) and divided out";
    operation.input = InputForm::Colour;
    operation.depths = {CV_8U, CV_16U, CV_32F};

    OptionSpec method;
    method.name = "method";
    method.type = OptionType::Choice;
    method.words = {"frequency", "surface"};
    method.defaultValue = "frequency";
    method.valueName = "METHOD";
    method.help =
        "frequency (the illumination measured in the frequency domain, per mode) or surface (a "
        "smooth surface fitted through the brightest part of each region, objects ignored, or where "
        "that is twice as spread the light read from the frame's slow gradients between its edges; one light "
        "for all channels; mode, shading_only and the white balance are not read)";
    OptionSpec maxGain;
    maxGain.name = "max_gain";
    maxGain.type = OptionType::Number;
    maxGain.low = 0;
    maxGain.aboveLow = true;
    maxGain.high = std::numeric_limits<double>::infinity();
    maxGain.words = {"none"};
    maxGain.defaultValue = "none";
    maxGain.valueName = "GAIN";
    maxGain.help =
        "Largest gain of the map, above 0, or none (under dark objects the map can otherwise reach "
        "gains of 100 and more)";
    OptionSpec mode;
    mode.name = "mode";
    mode.type = OptionType::Choice;
    mode.words = {"auto", "grey", "colour"};
    mode.defaultValue = "auto";
    mode.valueName = "MODE";
    mode.help =
        "auto (grey when the balanced frame's mean saturation is below 4), grey (one illumination for "
        "all three channels, so no colour changes) or colour (one per channel)";
    OptionSpec shadingOnly;
    shadingOnly.name = "shading_only";
    shadingOnly.defaultValue = false;
    shadingOnly.help =
        "Correct only the shape of the illumination: each channel keeps its own mean level (by "
        "default every channel is brought up to the level of the frame's bright regions)";
    OptionSpec greyOwnLevel;
    greyOwnLevel.name = "grey_own_level";
    greyOwnLevel.defaultValue = false;
    greyOwnLevel.help =
        "In the grey case, measure the light on the frame's brightness and bring the frame to its own "
        "mean light (gains about 1), all gains lowered together where they would drive more than 0.5 % "
        "of the samples to white, instead of the blue plane's light under the balanced green level "
        "(gains near 2 on a colour photograph, and clipping)";
    operation.options = {method, maxGain, mode, shadingOnly, greyOwnLevel};
    for (OptionSpec& option : balanceOptionSpecs("the white balance that the map starts from"))
        operation.options.push_back(option);
    operation.run = flatField;
    return operation;
}

} // namespace kest
