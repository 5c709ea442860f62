// Where kestimage's --save-gain puts the gain map of each frame: the file
// itself is written by the front end (gain_map.hpp); this is the tool's side,
// which knows the inputs and --force.
#pragma once
#include <string>

#include <opencv2/core.hpp>

#include "gain_map.hpp"
#include "subcommand.hpp"

namespace kestimage {

// Where a batch's --save-gain writes the map of each frame: the file it
// names when the batch is one file, else a folder of maps named after their
// frames (frame.png -> FOLDER/frame.tiff, its sidecar beside it).
class GainMapSaver
{
public:
    // Decides file or folder once the inputs are known; throws
    // CLI::ValidationError for a file that is no TIFF.
    void prepare(const std::string& target, const Settings& settings, bool force);
    bool wanted() const
    {
        return !target_.empty();
    }
    // Saves a frame's map (refusing to replace one without --force) and
    // returns where it went. Throws IoError or std::runtime_error.
    std::string save(const std::string& framePath, const cv::Mat& gain, const GainMapOrigin& origin) const;

private:
    std::string target_;
    bool toFolder_ = false;
    bool force_ = false;
};

} // namespace kestimage
