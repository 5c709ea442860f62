// background: the wavelet background correction, in place on a copy.
#include <cstdio>

#include <opencv2/core.hpp>

#include "wavelet/wavelet.hpp"

#include "subcommand.hpp"

namespace kestimage {

namespace {

std::string size(int width, int height)
{
    return std::to_string(width) + " × " + std::to_string(height);
}

Outcome background(Frame& frame, CKestImage&, Record& record)
{
    cv::Mat& image = frame.image;
    kest::OtsuStats stats{};
    const kest::BackgroundResult result = kest::backgroundCorrection(image, stats);
    switch (result.outcome) {
    case kest::BackgroundOutcome::NoBalance:
        return Outcome::failed("no bright region found for the white balance that starts the background "
                               "correction (the frame is black, or its bright parts are clipped white)");
    case kest::BackgroundOutcome::TooSmall:
        return Outcome::failed("the larger side is 256 or less (" + size(image.cols, image.rows) +
                               "): too small for the background correction");
    case kest::BackgroundOutcome::NoMemory:
        return Outcome::failed("not enough memory for the wavelet image of the background correction");
    case kest::BackgroundOutcome::NotFlattened: {
        const int levels = kest::backgroundLevels(image.cols, image.rows);
        record.warnings.push_back(
            "done without flattening the background: " + size(image.cols, image.rows) + " (padded to " +
            size(cv::getOptimalDFTSize(image.cols), cv::getOptimalDFTSize(image.rows)) +
            ") does not split into " + std::to_string(levels) + " wavelet level" + (levels == 1 ? "" : "s") +
            "; only the white balance, the weak-colour removal and the blur were applied");
        record.fields["flattened"] = false;
        break;
    }
    case kest::BackgroundOutcome::Corrected: record.fields["flattened"] = true; break;
    }
    const kest::Gains& gains = result.balance->gains;
    record.fields["gains"] = {
        {"red", gains.red / 64.0}, {"green", gains.green / 64.0}, {"blue", gains.blue / 64.0}};
    record.fields["gains_64"] = {{"red", gains.red}, {"green", gains.green}, {"blue", gains.blue}};
    const kest::ColourMeans& means = result.balance->means;
    record.fields["means"] = {{"red", means.red}, {"green", means.green}, {"blue", means.blue}};
    char text[96];
    std::snprintf(text, sizeof text, "white balance R ×%.2f G ×%.2f B ×%.2f, background %s", gains.red / 64.0,
                  gains.green / 64.0, gains.blue / 64.0,
                  result.outcome == kest::BackgroundOutcome::Corrected ? "flattened" : "not flattened");
    record.summary = text;
    return {};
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
    s.process = background;
    return s;
}

} // namespace kestimage
