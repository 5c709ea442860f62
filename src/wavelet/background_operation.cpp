// The wavelet background correction as an operation: its options, and the
// record of what it did to the frame, at the frame's own depth.
#include <cstdio>

#include "wavelet/smooth_background.hpp"
#include "wavelet/wavelet.hpp"

namespace kest {

namespace {

std::string sizeText(int width, int height)
{
    return std::to_string(width) + " × " + std::to_string(height);
}

// Turns the parsed option values into correction options without knowing the frame, so a choice
// that depends on the frame's size is left to backgroundFrame.
BackgroundOptions backgroundOptionsFrom(const OptionValues& values)
{
    BackgroundOptions options;
    options.fit = values.at("fit").flag();
    const Value& levels = values.at("levels");
    // Both words, auto and most, give 0 here. levelsFor takes 0 as the automatic count, and
    // backgroundFrame replaces it for most. The option's range starts at 1, so 0 does not clash
    // with a count.
    options.levels = levels.isWhole() ? int(levels.whole()) : 0;
    // The word mean leaves the level unset, and the coarsest band then takes its own mean. 0 is a
    // real level (black), so it cannot stand for unset.
    const Value& background = values.at("background");
    if (background.isWhole())
        options.background = int(background.whole());
    options.keepColour = values.at("keep_colour").flag();
    options.noBlur = values.at("no_blur").flag();
    options.balance = balanceOptionsFrom(values);
    return options;
}

// Corrects the frame's image in place and turns the outcome into a report. A failed report does
// not mean an untouched image: when the frame is too small or memory runs out, the white-balance
// gains have already been applied.
Report backgroundFrame(OperationFrame& frame, const OptionValues& values, const Resources&)
{
    if (values.at("method") == Value("surface"))
        return smoothBackgroundFrame(frame, values);
    cv::Mat& image = frame.image;
    BackgroundOptions options = backgroundOptionsFrom(values);
    // The limit comes from the smaller side, but is at least the automatic count: 2592 × 1944
    // allows 9 levels (2^10 = 1024 pairs with level 9, and 2048 exceeds 1944), where auto takes 4.
    const int most = maxBackgroundLevels(image.cols, image.rows);
    if (values.at("levels") == Value("most"))
        options.levels = most;
    // The option's own range of 1 to 29 knows nothing of the frame. This check has to come before
    // backgroundCorrection, which asserts that the count fits the frame.
    if (options.levels > most)
        return Report::failed("levels " + std::to_string(options.levels) + " is more than a " +
                              sizeText(image.cols, image.rows) + " frame takes (1 to " +
                              std::to_string(most) + ")");
    OtsuStats stats{};
    const BackgroundResult result = backgroundCorrection(image, stats, options);
    Report report;
    // Records the resolved count instead of the word given: auto on a 2592 × 1944 frame is
    // reported as 4.
    report.set("options", Members{{"levels", levelsFor(options, image.cols, image.rows)}});
    // The failures return from inside the switch. The two outcomes that break out have a balance
    // set, which the code below dereferences.
    switch (result.outcome) {
    case BackgroundOutcome::NoBalance:
        return Report::failed(
            noBalanceReason("the white balance that starts the background correction", options.balance));
    // Depends on the larger side alone, whatever levels were asked for: 256 gives no automatic
    // level and fails, 257 gives one and goes on.
    case BackgroundOutcome::TooSmall:
        return Report::failed("the larger side is 256 or less (" + sizeText(image.cols, image.rows) +
                              "): too small for the background correction");
    case BackgroundOutcome::NoMemory:
        return Report::failed("not enough memory for the wavelet image of the background correction");
    // result.padded is empty here, so the transform sizes are worked out again for the message.
    // With 4000 × 3000 and 4 levels both sides are already optimal sizes, but 3000 / 16 = 187.5,
    // so the warning names the frame's own sides and 16.
    case BackgroundOutcome::NotFlattened: {
        const int levels = result.levels;
        const int paddedWidth = cv::getOptimalDFTSize(image.cols),
                  paddedHeight = cv::getOptimalDFTSize(image.rows);
        const std::string sides =
            paddedWidth == image.cols && paddedHeight == image.rows
                ? "its sides (" + sizeText(image.cols, image.rows) + ")"
                : sizeText(image.cols, image.rows) + " padded to " + sizeText(paddedWidth, paddedHeight);
        // The shift stays within an int because the level count is at most 29. The hint about fit
        // is left out when fit was already on.
        report.warnings.push_back(
            "done without flattening the background: " + sides + " are not both multiples of " +
            std::to_string(1 << levels) + ", as its " + std::to_string(levels) + " wavelet level" +
            (levels == 1 ? "" : "s") +
            " need; only the white balance, the weak-colour removal and the blur were applied" +
            (options.fit ? "" : " (with fit it would have been padded to fit)"));
        report.set("flattened", false);
        break;
    }
    // padded is the size of the transformed image; the frame keeps its own size, as the margin is
    // dropped on the way back.
    case BackgroundOutcome::Corrected:
        report.set("flattened", true);
        report.set("padded", std::vector<Value>{result.padded.width, result.padded.height});
        report.set("fitted", result.fitted);
        break;
    }
    reportBalance(*result.balance, report);
    const Gains& gains = result.balance->gains;
    // Gains are whole numbers of 64ths, so a gain of 96 prints as ×1.50.
    char text[128];
    std::snprintf(text, sizeof text, "white balance R ×%.2f G ×%.2f B ×%.2f, background %s", gains.red / 64.0,
                  gains.green / 64.0, gains.blue / 64.0,
                  result.outcome == BackgroundOutcome::Corrected ? "flattened" : "not flattened");
    report.summary = text;
    if (result.fitted) {
        report.summary += " (fit: padded to " + sizeText(result.padded.width, result.padded.height) +
                          " for " + std::to_string(result.levels) + " wavelet levels, where " +
                          sizeText(cv::getOptimalDFTSize(image.cols), cv::getOptimalDFTSize(image.rows)) +
                          " would not split)";
    }
    // Bright regions are the normal way to balance; another method is named so that the reader
    // knows a fallback set the gains.
    if (result.balance->method != BalanceMethod::BrightRegions)
        report.summary +=
            std::string(" (balanced by the ") + balanceMethodName(result.balance->method) + " fallback)";
    return report;
}

} // namespace

// The option names here are the keys that backgroundOptionsFrom and backgroundFrame look up, and
// the words are compared there as text, so a change to either has to be made in both places.
Operation backgroundOperation()
{
    Operation operation;
    operation.name = "background";
    operation.summary = "Background correction: white balance, uneven brightness flattened (wavelets), weak "
                        "colour removed, light blur";
    operation.input = InputForm::Colour;
    // The same depths that isBackgroundInput accepts; backgroundCorrection asserts on others.
    operation.depths = {CV_8U, CV_16U, CV_32F};

    OptionSpec method;
    method.name = "method";
    method.type = OptionType::Choice;
    method.words = {"wavelet", "surface"};
    method.defaultValue = "wavelet";
    method.valueName = "METHOD";
    method.help =
        "wavelet (white balance, the coarsest wavelet band flattened, weak colour removed, blur) or "
        "surface (the light fitted as a smooth surface through the brightest part of each region, "
        "objects ignored, or where that is twice as spread read from the frame's slow gradients between its "
        "edges, and divided out of every channel alike: colour and black kept; no white balance, levels, "
        "fit, keep_colour or no_blur)";
    OptionSpec fit;
    fit.name = "fit";
    fit.defaultValue = false;
    fit.help = "Pad frames whose optimal transform sizes do not split into the wavelet levels (2592 × 1944, "
               "4000 × 3000, ...) to the next multiples of 2^levels, so that they are flattened too; "
               "without it such frames keep their uneven background";
    OptionSpec levels;
    levels.name = "levels";
    levels.type = OptionType::Integer;
    levels.low = 1;
    // The most an int-sized frame can allow: level 29 needs a smaller side of 2^30, and the next
    // doubling is beyond an int.
    levels.high = 29;
    levels.words = {"auto", "most"};
    levels.defaultValue = "auto";
    levels.help = "Wavelet levels, 1 up to what the frame allows, auto (from the larger side, about one "
                  "per doubling above 256) or most (what the frame allows, so that objects survive): the "
                  "background is flattened at scales above 2^levels pixels; "
                  "more levels keep more of the picture's own shading, fewer flatten finer scales";
    OptionSpec background;
    background.name = "background";
    background.type = OptionType::Integer;
    background.low = 0;
    background.high = 255;
    background.words = {"mean"};
    background.defaultValue = "mean";
    background.valueName = "LEVEL";
    background.help =
        "Level the flattened background takes: mean (the frame's own mean brightness; with the "
        "surface method the 90th percentile of the fitted light) or 0 to 255 on the 8-bit scale "
        "at every depth, e.g. 235 for a white bright-field background";
    OptionSpec keepColour;
    keepColour.name = "keep_colour";
    keepColour.defaultValue = false;
    keepColour.help = "Keep weak colour instead of turning it grey (by default saturations below a level "
                      "found in each frame are removed)";
    OptionSpec noBlur;
    noBlur.name = "no_blur";
    noBlur.defaultValue = false;
    noBlur.help = "Skip the final 3 × 3 blur of the brightness";
    operation.options = {method, fit, levels, background, keepColour, noBlur};
    // Appended to the same list, so the balance values arrive in the one set that
    // balanceOptionsFrom reads.
    for (OptionSpec& option : balanceOptionSpecs("the white balance that comes first"))
        operation.options.push_back(option);
    operation.run = backgroundFrame;
    return operation;
}

} // namespace kest
