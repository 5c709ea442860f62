// apply-gain: frames corrected with a saved gain map (and a dark frame) at
// their own depth.
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "batch.hpp"
#include "calibration/calibration.hpp"
#include "gain_map.hpp"
#include "gain_preview.hpp"
#include "image_io.hpp"
#include "subcommand.hpp"

namespace kestimage {

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string dark;
    std::string preview;
    CLI::App* app = nullptr;
};

Options options;

// What every frame of the run shares, read once before the first.
struct Shared {
    std::string mapPath;
    cv::Mat gain;
    cv::Mat green; // a colour map's green channel, for grey frames
    cv::Mat dark;  // colour channels only; empty for none
};

Shared shared;

std::string describeFrame(const cv::Mat& colour)
{
    return describeSize(colour.size(), colour.channels()) + ", " + std::to_string(colour.elemSize1() * 8) +
           "-bit";
}

void prepare(Settings& settings)
{
    if (settings.inputs.size() < 2)
        throw CLI::ValidationError("apply-gain",
                                   "give the gain map first, then the frames: kestimage apply-gain "
                                   "GAIN.tiff FRAME... -o OUTPUT");
    shared = Shared();
    shared.mapPath = settings.inputs.front();
    settings.inputs.erase(settings.inputs.begin());
    const bool force = options.app->get_option("--force")->as<bool>();
    std::vector<std::string> kept = {shared.mapPath, sidecarPath(shared.mapPath)};
    if (!options.dark.empty())
        kept.push_back(options.dark);
    for (const std::string& file : kept)
        if (!settings.output.empty() && samePath(file, settings.output))
            throw CLI::ValidationError("-o", "refused: " + settings.output + " would overwrite " + file +
                                                 ", which the correction reads");

    const LoadedGainMap loaded = loadGainMap(shared.mapPath);
    shared.gain = loaded.gain;
    if (shared.gain.channels() == 3)
        cv::extractChannel(shared.gain, shared.green, 1);

    if (!options.dark.empty()) {
        try {
            shared.dark = splitColour(readImage(options.dark)).colour;
        } catch (const IoError&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(options.dark + ": " + e.what());
        }
    }

    if (!options.preview.empty()) {
        if (!isImagePath(options.preview))
            throw CLI::ValidationError("--preview",
                                       options.preview + ": not an image format the tool writes (png, ...)");
        std::error_code error;
        if (fs::exists(options.preview, error) && !force)
            throw CLI::ValidationError("--preview",
                                       options.preview + " exists: not overwritten (use --force)");
        writeImage(options.preview, gainMapPreview(shared.gain));
    }
}

Outcome applyGain(Frame& frame, CKestImage&, Record& record)
{
    ColourFrame split;
    try {
        split = splitColour(frame.image);
    } catch (const std::runtime_error& e) {
        return Outcome::failed(e.what());
    }
    cv::Mat& colour = split.colour;
    const cv::Mat* gain = &shared.gain;
    if (colour.channels() == 1 && shared.gain.channels() == 3) {
        gain = &shared.green;
        record.warnings.push_back("a grey frame: corrected with the green channel of the colour map");
    }
    if (gain->size() != colour.size() || gain->channels() != colour.channels())
        return Outcome::failed("the gain map " + shared.mapPath + " is " +
                               describeSize(shared.gain.size(), shared.gain.channels()) + ", the frame is " +
                               describeSize(colour.size(), colour.channels()) + ": the map does not fit");
    if (!shared.dark.empty() && !kest::isDarkFor(colour, shared.dark))
        return Outcome::failed("the dark frame is " + describeFrame(shared.dark) + ", the frame is " +
                               describeFrame(colour) + ": the dark does not fit");
    kest::applyGainMap(colour, *gain, shared.dark);
    if (split.alpha.empty()) {
        frame.image = colour;
    } else {
        std::vector<cv::Mat> planes;
        cv::split(colour, planes);
        planes.push_back(split.alpha);
        cv::merge(planes, frame.image);
    }
    record.fields["gain_map"] = shared.mapPath;
    if (!options.dark.empty())
        record.fields["dark"] = options.dark;
    return {};
}

void addOptions(CLI::App& app)
{
    options.app = &app;
    app.add_option("--dark", options.dark, "A dark frame (a master dark) taken from every frame first");
    app.add_option("--preview", options.preview, "Also write a picture of the gain map (PNG) to look at");
}

} // namespace

Subcommand apply_gainSubcommand()
{
    Subcommand s;
    s.name = "apply-gain";
    s.description = "Corrects frames with a gain map from calibrate (the first input: GAIN.tiff FRAME...): "
                    "(frame - dark) x gain, at the frame's own depth";
    s.example = "kestimage apply-gain gain.tiff frames/ -o corrected/ --dark dark.tif";
    s.input = Input::AsRead;
    s.addOptions = addOptions;
    s.prepare = prepare;
    s.process = applyGain;
    return s;
}

} // namespace kestimage
