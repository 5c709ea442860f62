// Gain map files of kestimage: a 32-bit float TIFF with one gain per colour
// sample, and its JSON sidecar (GAIN.json beside GAIN.tiff) saying how the map
// was made. Written and checked together; shared by calibrate, apply-gain and
// flatfield --save-gain. Also the preview picture of a map.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "subcommand.hpp"

namespace kestimage {

// The version of the sidecar's layout; maps of a later version are refused.
constexpr int kGainMapFormatVersion = 1;

// A file a map was made from, as the sidecar lists it.
struct GainMapSource {
    std::string role; // "flat", "dark" or "frame"
    std::string file;
    int width = 0;
    int height = 0;
    int channels = 0; // colour channels
    int depth = 8;    // bits per sample
};

// How a map was made, for its sidecar.
struct GainMapOrigin {
    std::string method; // "flat" (calibrate --flat), "estimate" (calibrate --estimate), "flatfield"
    std::vector<GainMapSource> sources;
    cv::Scalar targets; // each channel's target level (the mean it is brought to), in the frames' units
};

// A frame's colour channels at full depth and its alpha channel set aside
// (empty when it has none): 1 or 3 channels, 8 or 16 bits. Throws
// std::runtime_error saying why for what is no such frame.
struct ColourFrame {
    cv::Mat colour;
    cv::Mat alpha;
};
ColourFrame splitColour(const cv::Mat& pixels);

// The source entry of a frame read from `file`.
GainMapSource sourceOf(const std::string& role, const std::string& file, const cv::Mat& colour);

// "640 x 480 with 3 channels"
std::string describeSize(const cv::Size& size, int channels);

// GAIN.json for GAIN.tiff.
std::string sidecarPath(const std::string& gainPath);

// The sidecar of a map.
nlohmann::ordered_json describeGainMap(const cv::Mat& gain, const GainMapOrigin& origin);

// Whether a path names a TIFF file (.tif, .tiff, any case): what a map is
// written as.
bool isTiffPath(const std::string& path);

// Writes the map (CV_32FC1 or CV_32FC3, usable gains) and then its sidecar,
// each through a temporary file renamed into place. Returns the sidecar.
// Throws IoError.
nlohmann::ordered_json saveGainMap(const std::string& path, const cv::Mat& gain, const GainMapOrigin& origin);

// A map read back with its sidecar.
struct LoadedGainMap {
    cv::Mat gain;
    nlohmann::ordered_json sidecar;
};
// Reads a map and its sidecar and checks them: a float TIFF of 1 or 3
// channels, a sidecar of this format that describes that map (size,
// channels, gain range), and gains that are finite and above 0. Throws
// std::runtime_error in plain words naming the file.
LoadedGainMap loadGainMap(const std::string& path);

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

// The first gain of a map that is NaN, infinite, 0 or negative, described
// ("NaN at x 3, y 2, channel 1"); empty when every gain is usable.
std::string firstUnusableGain(const cv::Mat& gain);

// A picture of a map for people: the map in false colour with a colour bar
// and its minimum and maximum, and the gain along the centre row and the
// centre column, one line per channel. 8-bit colour.
cv::Mat gainMapPreview(const cv::Mat& gain);

} // namespace kestimage
