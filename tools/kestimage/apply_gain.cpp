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

// What the command line gives. The parser fills it through the references bound in addOptions, and
// the record callback and the prepare hook read it afterwards.
struct Options {
    std::string dark;
    std::string preview;
    // Set when addOptions runs and used by prepare() to look up --force, which is registered by
    // the batch options and not here; prepare() therefore needs the options to have been added
    // first.
    CLI::App* app = nullptr;
};

// What every frame of the run shares, read once before the first.
struct Shared {
    std::string mapPath;
    cv::Mat gain;
    cv::Mat dark; // colour channels only; empty for none
};

// Takes the gain map off the front of the inputs and reads it and the dark frame, so that the
// batch plans jobs for the frames alone: GAIN.tiff a.png b.png leaves a.png and b.png.
void prepare(Settings& settings, const Options& options, Shared& shared)
{
    if (settings.inputs.size() < 2)
        throw CLI::ValidationError("apply-gain",
                                   "give the gain map first, then the frames: kestimage apply-gain "
                                   "GAIN.tiff FRAME... -o OUTPUT");
    shared.mapPath = settings.inputs.front();
    settings.inputs.erase(settings.inputs.begin());
    const bool force = options.app->get_option("--force")->as<bool>();
    // The files the correction reads must not be the output, and --force does not lift this
    // refusal.
    std::vector<std::string> kept = {shared.mapPath, sidecarPath(shared.mapPath)};
    if (!options.dark.empty())
        kept.push_back(options.dark);
    for (const std::string& file : kept)
        if (!settings.output.empty() && samePath(file, settings.output))
            throw CLI::ValidationError("-o", "refused: " + settings.output + " would overwrite " + file +
                                                 ", which the correction reads");

    const LoadedGainMap loaded = loadGainMap(shared.mapPath);
    shared.gain = loaded.gain;

    if (!options.dark.empty()) {
        // An IoError passes on with its own message; other runtime errors get the dark frame's
        // path in front, as the user would otherwise not learn which file failed.
        try {
            shared.dark = splitColour(readImage(options.dark)).colour;
        } catch (const IoError&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(options.dark + ": " + e.what());
        }
    }

    // The preview is written during preparation, before the frames' outputs are planned, and only
    // replaces an existing file with --force.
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

} // namespace

Subcommand apply_gainSubcommand()
{
    // Shared pointers, because the callbacks stored in the subcommand outlive this function and
    // must see the same two objects.
    const auto options = std::make_shared<Options>();
    const auto shared = std::make_shared<Shared>();
    Subcommand s = operationSubcommand("apply_gain",
                                       "kestimage apply-gain gain.tiff frames/ -o corrected/ --dark dark.tif",
                                       [options, shared](const Frame&, const kest::Report&, Record& record) {
                                           record.fields["gain_map"] = shared->mapPath;
                                           if (!options->dark.empty())
                                               record.fields["dark"] = options->dark;
                                       });
    s.description = "Corrects frames with a gain map from calibrate (the first input: GAIN.tiff FRAME...): "
                    "(frame - dark) x gain, at the frame's own depth";
    s.addOptions = [options](CLI::App& app) {
        options->app = &app;
        app.add_option("--dark", options->dark, "A dark frame (a master dark) taken from every frame first");
        app.add_option("--preview", options->preview,
                       "Also write a picture of the gain map (PNG) to look at");
    };
    // Copied out so that the hook owns a pointer to the map the subcommand itself holds; a
    // reference to the local s would dangle after the return.
    const std::shared_ptr<kest::Resources> resources = s.resources;
    s.prepare = [options, shared, resources](Settings& settings) {
        prepare(settings, *options, *shared);
        (*resources)["gain"] = shared->gain;
        // Without a dark frame the key is left out, not set to an empty image.
        if (!shared->dark.empty())
            (*resources)["dark"] = shared->dark;
    };
    return s;
}

} // namespace kestimage
