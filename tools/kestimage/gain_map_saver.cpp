// --save-gain of kestimage: which file each frame's gain map goes to.
#include "gain_map_saver.hpp"

#include <filesystem>
#include <stdexcept>

namespace kestimage {

namespace fs = std::filesystem;

// Settles where gain maps go, then writes one map per call. prepare must come first: it stores the
// target, the force flag and the file-or-folder choice, which save only reads. An empty target
// ends prepare early and leaves wanted() false.
void GainMapSaver::prepare(const std::string& target, const Settings& settings, bool force)
{
    target_ = target;
    force_ = force;
    if (target_.empty())
        return;
    std::error_code error;
    // The error_code overload makes a path that does not exist count as no directory instead of
    // throwing.
    toFolder_ = settings.inputs.size() > 1 ||
                (!settings.inputs.empty() && fs::is_directory(settings.inputs.front(), error)) ||
                fs::is_directory(target_, error);
    if (!toFolder_ && !isTiffPath(target_))
        throw CLI::ValidationError("--save-gain", target_ + ": a gain map is a TIFF file (.tif or .tiff)");
}

std::string GainMapSaver::save(const std::string& framePath, const cv::Mat& gain,
                               const GainMapOrigin& origin) const
{
    // In folder mode, target maps and frame scans/a.png give maps/a.tiff.
    const std::string path =
        toFolder_ ? (fs::path(target_) / fs::path(framePath).filename()).replace_extension(".tiff").string()
                  : target_;
    const std::string unusable = firstUnusableGain(gain);
    if (!unusable.empty())
        throw std::runtime_error("the gain map has a gain of " + unusable + "; not saved");
    std::error_code error;
    // Either file of the pair blocks the save, so an old sidecar is protected too.
    if (!force_ && (fs::exists(path, error) || fs::exists(sidecarPath(path), error)))
        throw std::runtime_error("the gain map " + path +
                                 " exists: not overwritten (use --force to replace it)");
    if (toFolder_)
        fs::create_directories(target_, error);
    saveGainMap(path, gain, origin, force_ ? Overwrite::Replace : Overwrite::Never);
    return path;
}

} // namespace kestimage
