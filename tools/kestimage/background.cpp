// background: the wavelet background correction, in place on a copy.
#include <cstdio>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "wavelet/wavelet.hpp"

#include "correction_options.hpp"
#include "subcommand.hpp"

namespace kestimage {

namespace {

// Fit is the tool's default: without it the common camera sizes come back
// unflattened.
kest::BackgroundOptions options = [] {
    kest::BackgroundOptions o;
    o.fit = true;
    return o;
}();

std::string size(int width, int height)
{
    return std::to_string(width) + " × " + std::to_string(height);
}

std::string size(cv::Size s)
{
    return size(s.width, s.height);
}

nlohmann::ordered_json optionsJson(int levels)
{
    nlohmann::ordered_json json = {{"fit", options.fit}, {"levels", levels}};
    json["background"] = options.background ? nlohmann::ordered_json(*options.background) : "mean";
    json["keep_colour"] = options.keepColour;
    json["no_blur"] = options.noBlur;
    json.update(balanceOptionsJson(options.balance));
    return json;
}

void setBackground(const std::string& text)
{
    if (text == "mean") {
        options.background.reset();
        return;
    }
    size_t used = 0;
    int level = -1;
    try {
        level = std::stoi(text, &used);
    } catch (const std::exception&) {
    }
    if (used != text.size() || level < 0 || level > 255)
        throw CLI::ValidationError("--background",
                                   "'" + text + "' is neither mean nor a level from 0 to 255");
    options.background = level;
}

Outcome background(Frame& frame, CKestImage&, Record& record)
{
    cv::Mat& image = frame.image;
    if (options.levels > kest::maxBackgroundLevels(image.cols, image.rows))
        return Outcome::failed("--levels " + std::to_string(options.levels) + " is more than a " +
                               size(image.cols, image.rows) + " frame takes (1 to " +
                               std::to_string(kest::maxBackgroundLevels(image.cols, image.rows)) + ")");
    kest::OtsuStats stats{};
    const kest::BackgroundResult result = kest::backgroundCorrection(image, stats, options);
    record.fields["options"] = optionsJson(kest::levelsFor(options, image.cols, image.rows));
    switch (result.outcome) {
    case kest::BackgroundOutcome::NoBalance:
        return Outcome::failed("no bright region found for the white balance that starts the background "
                               "correction (the frame is black, or its bright parts are clipped white)" +
                               balanceHint(options.balance));
    case kest::BackgroundOutcome::TooSmall:
        return Outcome::failed("the larger side is 256 or less (" + size(image.cols, image.rows) +
                               "): too small for the background correction");
    case kest::BackgroundOutcome::NoMemory:
        return Outcome::failed("not enough memory for the wavelet image of the background correction");
    case kest::BackgroundOutcome::NotFlattened: {
        const int levels = result.levels;
        const int paddedWidth = cv::getOptimalDFTSize(image.cols),
                  paddedHeight = cv::getOptimalDFTSize(image.rows);
        const std::string sides =
            paddedWidth == image.cols && paddedHeight == image.rows
                ? "its sides (" + size(image.cols, image.rows) + ")"
                : size(image.cols, image.rows) + " padded to " + size(paddedWidth, paddedHeight);
        record.warnings.push_back(
            "done without flattening the background: " + sides + " are not both multiples of " +
            std::to_string(1 << levels) + ", as its " + std::to_string(levels) + " wavelet level" +
            (levels == 1 ? "" : "s") +
            " need; only the white balance, the weak-colour removal and the blur were applied" +
            (options.fit ? "" : " (without --no-fit it would have been padded to fit)"));
        record.fields["flattened"] = false;
        break;
    }
    case kest::BackgroundOutcome::Corrected:
        record.fields["flattened"] = true;
        record.fields["padded"] = {result.padded.width, result.padded.height};
        record.fields["fitted"] = result.fitted;
        break;
    }
    const kest::Gains& gains = result.balance->gains;
    record.fields["gains"] = {
        {"red", gains.red / 64.0}, {"green", gains.green / 64.0}, {"blue", gains.blue / 64.0}};
    record.fields["gains_64"] = {{"red", gains.red}, {"green", gains.green}, {"blue", gains.blue}};
    const kest::ColourMeans& means = result.balance->means;
    record.fields["means"] = {{"red", means.red}, {"green", means.green}, {"blue", means.blue}};
    record.fields["method"] = kest::balanceMethodName(result.balance->method);
    char text[96];
    std::snprintf(text, sizeof text, "white balance R ×%.2f G ×%.2f B ×%.2f, background %s", gains.red / 64.0,
                  gains.green / 64.0, gains.blue / 64.0,
                  result.outcome == kest::BackgroundOutcome::Corrected ? "flattened" : "not flattened");
    record.summary = text;
    if (result.fitted)
        record.summary += " (fit: padded to " + size(result.padded) + " for " +
                          std::to_string(result.levels) + " wavelet levels, where " +
                          size(cv::getOptimalDFTSize(image.cols), cv::getOptimalDFTSize(image.rows)) +
                          " would not split)";
    if (result.balance->method != kest::BalanceMethod::BrightRegions)
        record.summary += std::string(" (balanced by the ") +
                          kest::balanceMethodName(result.balance->method) + " fallback)";
    return {};
}

void addOptions(CLI::App& app)
{
    app.add_flag_callback(
        "--no-fit", [] { options.fit = false; },
        "Pad as the library does (its optimal transform sizes) even where they do not split into "
        "the wavelet levels: such frames (2592 × 1944, 4000 × 3000, ...) then keep their uneven "
        "background. By default they are padded to the next multiples of 2^levels instead");
    app.add_option("--levels", options.levels,
                   "Wavelet levels, 1 up to what the frame allows (default: from the larger side, about "
                   "one per doubling above 256). The background is flattened at scales above 2^levels "
                   "pixels: more levels keep more of the picture's own shading, fewer flatten finer scales")
        ->check(CLI::Range(1, 29));
    app.add_option_function<std::string>("--background", setBackground,
                                         "Level the flattened background takes: mean (the frame's own mean "
                                         "brightness, the default) or 0 to 255, e.g. 235 for a white "
                                         "bright-field background")
        ->type_name("LEVEL");
    app.add_flag("--keep-colour,--keep-color", options.keepColour,
                 "Keep weak colour instead of turning it grey (by default saturations below a level found "
                 "in each frame are removed)");
    app.add_flag("--no-blur", options.noBlur, "Skip the final 3 × 3 blur of the brightness");
    addBalanceOptions(app, options.balance, "the white balance that comes first");
}

} // namespace

Subcommand backgroundSubcommand()
{
    Subcommand s;
    s.name = "background";
    s.description =
        "Background correction: white balance, uneven brightness flattened (wavelets), weak colour "
        "removed, light blur";
    s.example = "kestimage background slides/ -o corrected/ --jobs 8     (frames larger than 256 on a side)";
    s.input = Input::Colour;
    s.addOptions = addOptions;
    s.process = background;
    return s;
}

} // namespace kestimage
