// flatfield: the frequency-domain gain map of each frame, applied to it.
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <opencv2/core.hpp>

#include "calibration/calibration.hpp"
#include "flatfield/flatfield.hpp"

#include "correction_options.hpp"
#include "gain_map_saver.hpp"
#include "image_io.hpp"
#include "subcommand.hpp"

namespace kestimage {

namespace {

// A cap of 4 is the tool's default: unlimited, the gains under dark objects
// reach 100 and more.
constexpr double kDefaultMaxGain = 4.0;

kest::FlatFieldOptions options = [] {
    kest::FlatFieldOptions o;
    o.maxGain = kDefaultMaxGain;
    return o;
}();

void setMaxGain(const std::string& text)
{
    if (text == "none") {
        options.maxGain = std::numeric_limits<double>::infinity();
        return;
    }
    size_t used = 0;
    double gain = 0;
    try {
        gain = std::stod(text, &used);
    } catch (const std::exception&) {
    }
    if (used != text.size() || !(gain > 0) || !std::isfinite(gain))
        throw CLI::ValidationError("--max-gain", "'" + text + "' is neither none nor a gain above 0");
    options.maxGain = gain;
}

void setMode(const std::string& text)
{
    const std::optional<kest::FlatFieldMode> mode = kest::parseFlatFieldMode(text);
    if (!mode)
        throw CLI::ValidationError("--mode", "'" + text + "' is not auto, grey or colour");
    options.mode = *mode;
}

std::string saveGainTarget;
CLI::App* flatfieldApp = nullptr;
GainMapSaver saver;

nlohmann::ordered_json optionsJson()
{
    nlohmann::ordered_json json;
    json["max_gain"] = std::isinf(options.maxGain) ? nlohmann::ordered_json("none")
                                                   : nlohmann::ordered_json(options.maxGain);
    json["mode"] = kest::flatFieldModeName(options.mode);
    json["shading_only"] = options.shadingOnly;
    json.update(balanceOptionsJson(options.balance));
    return json;
}

Outcome flatfield(Frame& frame, CKestImage&, Record& record)
{
    // A 16-bit frame's map is measured on its samples scaled by the bits they
    // use and applied to the samples themselves, so that it stays 16-bit: the
    // stretched 8-bit frame the other corrections take would bend the gains.
    // A grey frame takes the green gains; alpha is left alone.
    const bool fileDepth = kest::isCalibrationFrame(frame.original);
    const bool deep = fileDepth && frame.original.depth() == CV_16U;
    const cv::Mat fileColour = fileDepth ? splitColour(frame.original).colour : cv::Mat();
    double scale = 1;
    const cv::Mat measured = deep ? forGainMeasurement(fileColour, frame.path, scale) : frame.image;

    cv::Mat gain(measured.size(), CV_32FC3);
    kest::OtsuStats stats{};
    const std::optional<cv::Scalar> found = kest::flatFieldGains(measured, gain, {}, stats, options);
    record.fields["options"] = optionsJson();
    if (!found)
        return Outcome::failed("no bright region found for the white balance that the flat-field map starts "
                               "from (the frame is black, or its bright parts are clipped white)" +
                               balanceHint(options.balance));
    double low = 0, high = 0;
    cv::minMaxLoc(gain.reshape(1), &low, &high);
    record.fields["gain_range"] = {low, high};
    // Targets in the file's own units.
    const cv::Scalar t = *found / scale;
    record.fields["targets"] = {{"red", t[2]}, {"green", t[1]}, {"blue", t[0]}};
    char text[128];
    std::snprintf(text, sizeof text, "gains %.2f to %.2f, targets R %.0f G %.0f B %.0f", low, high, t[2],
                  t[1], t[0]);
    record.summary = text;

    cv::Mat map = gain;
    if (fileDepth && frame.original.channels() == 1)
        cv::extractChannel(gain, map, 1);
    if (fileDepth) {
        frame.fileResult = frame.original.clone();
        kest::applyGainMap(frame.fileResult, map);
    } else {
        kest::applyGainMap(frame.image, gain);
    }
    if (saver.wanted()) {
        const GainMapOrigin origin{"flatfield",
                                   {sourceOf("frame", frame.path, fileDepth ? fileColour : frame.image)},
                                   map.channels() == 1 ? cv::Scalar::all(t[1]) : t};
        record.fields["gain_map"] = saver.save(frame.path, map, origin);
    }
    return {};
}

} // namespace

Subcommand flatfieldSubcommand()
{
    Subcommand s;
    s.name = "flatfield";
    s.description =
        "Flat field: each frame's uneven illumination measured (frequency domain) and divided out";
    s.example = "kestimage flatfield vignetted.tif -o flat.tif";
    s.input = Input::Colour;
    s.addOptions = [](CLI::App& app) {
        app.add_option_function<std::string>(
               "--max-gain", setMaxGain,
               "Largest gain of the map, above 0, or none (default 4: under dark objects the map can "
               "otherwise reach gains of 100 and more)")
            ->type_name("GAIN");
        app.add_option_function<std::string>(
               "--mode", setMode,
               "auto (the default: grey when the balanced frame's mean saturation is below 4), grey (one "
               "illumination for all three channels, so no colour changes) or colour (one per channel)")
            ->type_name("MODE");
        app.add_flag("--shading-only", options.shadingOnly,
                     "Correct only the shape of the illumination: each channel keeps its own mean level "
                     "(by default every channel is brought up to the level of the frame's bright regions)");
        addBalanceOptions(app, options.balance, "the white balance that the map starts from");
        app.add_option("--save-gain", saveGainTarget,
                       "Also save the map each frame was corrected with, for apply-gain: a TIFF (its sidecar "
                       ".json beside it), or a folder of maps named after the frames");
        flatfieldApp = &app;
    };
    s.prepare = [](Settings& settings) {
        saver.prepare(saveGainTarget, settings, flatfieldApp->get_option("--force")->as<bool>());
    };
    s.process = flatfield;
    return s;
}

} // namespace kestimage
