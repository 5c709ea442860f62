// Gain map files: a 32-bit float TIFF with one gain per colour sample, and
// its JSON sidecar (GAIN.json beside GAIN.tiff) saying how the map was made.
// Written and checked together; shared by the tool (calibrate, apply-gain,
// flatfield --save-gain) and the Python package.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "image_io.hpp"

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

// How an estimated map was fitted, for its sidecar's "estimate" object.
struct GainMapEstimate {
    std::string fit;       // "frames" (the multi-frame fit) or "one frame" (frequency-domain flat fielding)
    int frames = 0;        // the frames it was estimated from
    double smoothness = 0; // the smoothness used (the multi-frame fit's; 0 for one frame)
    std::string dark;      // "estimated", "frames" (dark frames given) or "none"
    double explained = 0;  // the share of the frames' variance the field explains, 0 to 1
    std::string darkFile;  // the dark field written beside the map (file name only), or empty
    std::string brightnessFile; // the frames' brightness written beside the map (file name only), or empty
};

// How a map was made, for its sidecar.
struct GainMapOrigin {
    std::string method; // "flat" (calibrate --flat), "estimate" (calibrate --estimate), "flatfield"
    std::vector<GainMapSource> sources;
    cv::Scalar targets; // each channel's target level (the mean it is brought to), in the frames' units
    std::optional<GainMapEstimate> estimate; // for method "estimate"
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

// What an estimate from ordinary frames writes beside GAIN.tiff: the dark
// field, GAIN.dark.tiff (at the frames' depth, the form apply-gain's --dark
// takes), and the frames' brightness, GAIN.brightness.json.
std::string darkFieldPath(const std::string& gainPath);
std::string brightnessPath(const std::string& gainPath);

// The brightness file of an estimate: each frame's file name (empty: a frame
// without one, written as null) and its brightness per channel (mean 1 over
// the fitted frames), channels named as in the sidecar ("grey", or "red",
// "green", "blue"; the values in OpenCV's blue-green-red order).
struct FrameBrightness {
    std::string file;
    cv::Scalar brightness;
};
nlohmann::ordered_json describeBrightness(const std::vector<FrameBrightness>& frames, int channels,
                                          const std::string& gainMap);

// The sidecar of a map.
nlohmann::ordered_json describeGainMap(const cv::Mat& gain, const GainMapOrigin& origin);

// Whether a path names a TIFF file (.tif, .tiff, any case): what a map is
// written as.
bool isTiffPath(const std::string& path);

// Files written as one unit with a map: path and contents.
using CompanionFiles = std::vector<std::pair<std::string, std::vector<unsigned char>>>;

// Writes the map (CV_32FC1 or CV_32FC3, usable gains), its sidecar and the
// companions (an estimate's dark field and brightness), each through a
// temporary file, then all renamed into place. Returns the sidecar. Throws
// IoError; with Overwrite::Never, FileExists when any of them exists.
nlohmann::ordered_json saveGainMap(const std::string& path, const cv::Mat& gain, const GainMapOrigin& origin,
                                   Overwrite overwrite = Overwrite::Replace,
                                   const CompanionFiles& companions = {});

// An estimate's map saved with what goes beside it, all as one unit: the map
// and its sidecar, the frames' brightness (GAIN.brightness.json, when
// `brightness` is not empty) and the dark field (GAIN.dark.tiff, when `dark`
// is not empty; CV_8U or CV_16U, the frames' depth). origin.estimate is
// given; its file names are set here. Returns the sidecar. Throws as
// saveGainMap.
nlohmann::ordered_json saveEstimatedGainMap(const std::string& path, const cv::Mat& gain,
                                            GainMapOrigin origin,
                                            const std::vector<FrameBrightness>& brightness,
                                            const cv::Mat& dark, Overwrite overwrite = Overwrite::Replace);

// A map read back with its sidecar.
struct LoadedGainMap {
    cv::Mat gain;
    nlohmann::ordered_json sidecar;
};
// Reads a map and its sidecar and checks them: a float TIFF of 1 or 3
// channels, a sidecar of this format that describes that map (size,
// channels, gain range), and gains that are finite and above 0. Throws
// IoError in plain words naming the file (the map, or its sidecar for what
// the sidecar says).
LoadedGainMap loadGainMap(const std::string& path);

// The gains a map may hold: every gain that a flat of 8 or 16 bits can give
// (a mean of at most 65535 over a sample of at least 1, a mean of at least 1
// over a sample of at most 65535) and no more; a gain of 1e30 or 1e-30 is no
// correction of optics but a damaged map, refused. calibrate warns about
// gains above 10 already.
constexpr float kLowestGain = 1e-5f;
constexpr float kHighestGain = 1e5f;

// The first gain of a map that is NaN, infinite, 0, negative or outside
// kLowestGain .. kHighestGain, described ("NaN at x 3, y 2, channel 1");
// empty when every gain is usable.
std::string firstUnusableGain(const cv::Mat& gain);

} // namespace kestimage
