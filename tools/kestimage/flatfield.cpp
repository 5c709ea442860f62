// flatfield: the frequency-domain gain map of each frame, applied to it; with
// --save-gain the map is kept for apply-gain.
#include "calibration/calibration.hpp"

#include "gain_map.hpp"
#include "gain_map_saver.hpp"
#include "subcommand.hpp"

namespace kestimage {

namespace {

// Builds the flat-field subcommand on the shared operation and adds the saving of gain maps. One
// SaveGain, shared by the lambdas and kept alive by them, carries the state: addOptions binds the
// target and the app, prepare hands the target to the saver, and the callback saves a frame's map.
// So prepare must run after parsing and before the first frame.
struct SaveGain {
    std::string target;
    CLI::App* app = nullptr;
    GainMapSaver saver;
};

} // namespace

Subcommand flatfieldSubcommand()
{
    const auto save = std::make_shared<SaveGain>();
    Subcommand s = operationSubcommand(
        "flatfield", "kestimage flatfield vignetted.tif -o flat.tif",
        [save](const Frame& frame, const kest::Report& report, Record& record) {
            if (!save->saver.wanted())
                return;
            const cv::Mat& map = report.products.at("gain");
            const bool fileDepth = kest::isCalibrationFrame(frame.original);
            const cv::Mat colour = fileDepth ? kest::colourChannels(frame.original).colour : frame.image;
            const nlohmann::ordered_json& targets = record.fields["targets"];
            const cv::Scalar t(targets["blue"].get<double>(), targets["green"].get<double>(),
                               targets["red"].get<double>());
            // A one-channel map applies one gain to every colour, so the green target stands for
            // all: targets of 200, 210 and 220 become 210 throughout.
            const GainMapOrigin origin{"flatfield",
                                       {sourceOf("frame", frame.path, colour)},
                                       map.channels() == 1 ? cv::Scalar::all(t[1]) : t,
                                       std::nullopt};
            record.fields["gain_map"] = save->saver.save(frame.path, map, origin);
        });
    // Copied before s.addOptions is replaced: calling s.addOptions inside the new lambda would
    // recurse.
    const auto addFlags = s.addOptions;
    s.addOptions = [addFlags, save](CLI::App& app) {
        addFlags(app);
        app.add_option("--save-gain", save->target,
                       "Also save the map each frame was corrected with, for apply-gain: a TIFF (its sidecar "
                       ".json beside it), or a folder of maps named after the frames");
        save->app = &app;
    };
    s.pagesRefused = [save]() -> std::string {
        return save->saver.wanted() ? "--save-gain keeps one map a file" : "";
    };
    s.prepare = [save](Settings& settings) {
        // --force is looked up by name, so addOptions must already have set the app.
        save->saver.prepare(save->target, settings, save->app->get_option("--force")->as<bool>());
    };
    return s;
}

} // namespace kestimage
