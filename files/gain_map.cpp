// Gain map files: the TIFF and its sidecar, written and checked together.
#include "gain_map.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "calibration/calibration.hpp"

namespace kestimage {

namespace fs = std::filesystem;

namespace {

// Stores a gain map as an image with a JSON sidecar, and gives the map back only when the two
// agree. On saving, the sidecar is built from the pixels and their origin, then image, sidecar and
// companions go to writeFilesTogether as one list. An estimated map takes a step before that: its
// companions' names must be in the origin before the sidecar text is made. On loading, the image
// is read first and the sidecar's format, version, size, channels and gain range are held against
// it, with a throw at the first mismatch. Sidecar and companion paths are derived from the map's
// own path.
constexpr const char* kFormatName = "kestimage gain map";

// The names of a map's channels, in its order (OpenCV's blue-green-red).
std::vector<std::string> channelNames(int channels)
{
    // A count other than 1 gets three names, so an index of 0 to 2 is valid for a colour map.
    if (channels == 1)
        return {"grey"};
    return {"blue", "green", "red"};
}

// The smallest and largest gain over all channels together, not per channel.
struct GainRange {
    double low = 0;
    double high = 0;
};

GainRange rangeOf(const cv::Mat& gain)
{
    GainRange range;
    // minMaxLoc finds a minimum and maximum in single-channel data only, so reshape(1) views the
    // interleaved samples as one wide channel without copying them.
    cv::minMaxLoc(gain.reshape(1), &range.low, &range.high);
    return range;
}

// Builds the error and leaves the throw to the caller; the sidecar, not the map, is the file it
// names.
IoError sidecarError(const std::string& sidecar, const std::string& what)
{
    return IoError(sidecar, what + "; the gain map is refused (make it again with kestimage calibrate)");
}

// A whole number of the sidecar, refused outside [low, high] (never cut to
// fit an int: 4294967936 is not 640).
int intField(const nlohmann::ordered_json& sidecar, const char* key, const std::string& name, long long low,
             long long high)
{
    const auto field = sidecar.find(key);
    if (field == sidecar.end() || !field->is_number_integer())
        throw sidecarError(name, std::string("no whole number \"") + key + "\"");
    // The parser stores a non-negative whole number as unsigned, so it is compared as unsigned
    // first: 18446744073709551615 read as a long long would be -1. The cast of high needs high to
    // be non-negative.
    const bool inRange = field->is_number_unsigned()
                             ? field->get<unsigned long long>() <= (unsigned long long)high
                             : field->get<long long>() >= low && field->get<long long>() <= high;
    // The unsigned branch has checked the upper end only, so the lower end is checked here: a
    // width of 0 passes the test above and is refused by low = 1. The signed read is reached only
    // once the value is known to be at most high.
    if (!inRange || field->get<long long>() < low)
        throw sidecarError(name, std::string("\"") + key + "\": " + field->dump() + " is outside " +
                                     std::to_string(low) + " .. " + std::to_string(high));
    // The cast loses nothing as long as the caller's range lies within int.
    return int(field->get<long long>());
}

// A whole number is accepted too, so a gain of 1 reads as 1.0. The message names "gain_range", so
// the object passed must be that one.
double numberField(const nlohmann::ordered_json& object, const char* key, const std::string& name)
{
    const auto field = object.find(key);
    if (field == object.end() || !field->is_number())
        throw sidecarError(name, std::string("no number \"") + key + "\" in \"gain_range\"");
    return field->get<double>();
}

} // namespace

ColourFrame splitColour(const cv::Mat& pixels)
{
    // OpenCV numbers its depths with the integer types below CV_32F, so what is refused here is
    // floating-point from CV_32F up and signed below it. elemSize1 is the bytes of one sample: 4
    // gives "32-bit".
    if (pixels.depth() != CV_8U && pixels.depth() != CV_16U)
        throw std::runtime_error(std::to_string(pixels.elemSize1() * 8) + "-bit " +
                                 (pixels.depth() >= CV_32F ? "floating-point" : "signed") +
                                 " samples are not taken: 8- or 16-bit frames only");
    ColourFrame frame;
    const int channels = pixels.channels();
    if (channels == 1 || channels == 3) {
        // Assigning a Mat shares its pixels, so writing into this colour frame would change the
        // caller's image. alpha stays empty, which is how a frame without alpha is told apart.
        frame.colour = pixels;
        return frame;
    }
    if (channels != 2 && channels != 4)
        throw std::runtime_error(std::to_string(channels) +
                                 " channels are not taken: grey or colour, with or without alpha");
    std::vector<cv::Mat> planes;
    cv::split(pixels, planes);
    // Alpha is the last plane: four channels leave three of colour, two leave one of grey. The Mat
    // kept here holds its own reference to the samples, so pop_back does not free them.
    frame.alpha = planes.back();
    planes.pop_back();
    cv::merge(planes, frame.colour);
    return frame;
}

GainMapSource sourceOf(const std::string& role, const std::string& file, const cv::Mat& colour)
{
    // Depth is recorded in bits per sample: a 16-bit frame has 2 bytes a sample, giving 16.
    return {role, file, colour.cols, colour.rows, colour.channels(), int(colour.elemSize1() * 8)};
}

std::string describeSize(const cv::Size& size, int channels)
{
    return std::to_string(size.width) + " x " + std::to_string(size.height) + " with " +
           std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

std::string sidecarPath(const std::string& gainPath)
{
    // Only the last extension is replaced: a.b.tiff gives a.b.json.
    return fs::path(gainPath).replace_extension(".json").string();
}

namespace {

// GAIN<suffix> for GAIN.tiff.
std::string besideTheMap(const std::string& gainPath, const char* suffix)
{
    fs::path path(gainPath);
    // replace_extension without an argument drops the extension, and the suffix is joined as plain
    // text because it holds two dots: maps/a.tiff gives maps/a.dark.tiff.
    return path.replace_extension().string() + suffix;
}

} // namespace

std::string darkFieldPath(const std::string& gainPath)
{
    return besideTheMap(gainPath, ".dark.tiff");
}

std::string brightnessPath(const std::string& gainPath)
{
    return besideTheMap(gainPath, ".brightness.json");
}

nlohmann::ordered_json describeBrightness(const std::vector<FrameBrightness>& frames, int channels,
                                          const std::string& gainMap)
{
    nlohmann::ordered_json described;
    described["format"] = "kestimage frame brightness";
    described["format_version"] = 1;
    described["gain_map"] = printable(gainMap);
    const std::vector<std::string> names = channelNames(channels);
    nlohmann::ordered_json order = nlohmann::ordered_json::array();
    // Counting down turns the blue, green, red order into red, green, blue; a grey map yields its
    // single name.
    for (int c = int(names.size()) - 1; c >= 0; --c)
        order.push_back(names[c]);
    described["channels"] = order;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const FrameBrightness& frame : frames) {
        nlohmann::ordered_json levels = nlohmann::ordered_json::object();
        // The index c still follows the map's own channel order, so each frame needs one
        // brightness value per channel name.
        for (int c = int(names.size()) - 1; c >= 0; --c)
            levels[names[c]] = frame.brightness[c];
        // A frame without a file name is written as null, not as an empty string.
        list.push_back({{"file", frame.file.empty() ? nlohmann::ordered_json()
                                                    : nlohmann::ordered_json(printable(frame.file))},
                        {"brightness", levels}});
    }
    described["frames"] = list;
    return described;
}

bool isTiffPath(const std::string& path)
{
    std::string extension = fs::path(path).extension().string();
    // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes,
    // hence the unsigned char parameter.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension == ".tif" || extension == ".tiff";
}

nlohmann::ordered_json describeGainMap(const cv::Mat& gain, const GainMapOrigin& origin)
{
    nlohmann::ordered_json sidecar;
    sidecar["format"] = kFormatName;
    sidecar["format_version"] = kGainMapFormatVersion;
    sidecar["library_version"] = KESTIMAGE_VERSION;
    sidecar["made_by"] = origin.method;
    // Counts sources whose role matches exactly; one with another role still appears in the
    // "sources" list.
    const auto count = [&](const char* role) {
        return std::count_if(origin.sources.begin(), origin.sources.end(),
                             [&](const GainMapSource& source) { return source.role == role; });
    };
    sidecar["flats"] = count("flat");
    sidecar["darks"] = count("dark");
    sidecar["frames"] = count("frame");
    nlohmann::ordered_json sources = nlohmann::ordered_json::array();
    for (const GainMapSource& source : origin.sources)
        sources.push_back({{"role", source.role},
                           {"file", printable(source.file)},
                           {"width", source.width},
                           {"height", source.height},
                           {"channels", source.channels},
                           {"depth", source.depth}});
    sidecar["sources"] = sources;
    sidecar["width"] = gain.cols;
    sidecar["height"] = gain.rows;
    sidecar["channels"] = gain.channels();
    // The TIFF holds its channels as red, green, blue for other programs; the
    // names say which is which.
    nlohmann::ordered_json targets = nlohmann::ordered_json::object();
    const std::vector<std::string> names = channelNames(gain.channels());
    // Written red first, while targets is indexed in the map's blue, green, red order and must
    // hold a value for each name.
    for (int c = int(names.size()) - 1; c >= 0; --c)
        targets[names[c]] = origin.targets[c];
    sidecar["targets"] = targets;
    const GainRange range = rangeOf(gain);
    // These two numbers tie the sidecar to its image: loadGainMap computes them again from the
    // pixels and wants them equal.
    sidecar["gain_range"] = {{"min", range.low}, {"max", range.high}};
    if (origin.estimate) {
        const GainMapEstimate& e = *origin.estimate;
        // An empty name, meaning no such companion was written, becomes null.
        const auto fileOrNull = [](const std::string& file) {
            return file.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(printable(file));
        };
        sidecar["estimate"] = {{"fit", e.fit},
                               {"frames", e.frames},
                               {"smoothness", e.smoothness},
                               {"dark", e.dark},
                               {"explained", e.explained},
                               {"dark_file", fileOrNull(e.darkFile)},
                               {"brightness_file", fileOrNull(e.brightnessFile)}};
    }
    return sidecar;
}

nlohmann::ordered_json saveGainMap(const std::string& path, const cv::Mat& gain, const GainMapOrigin& origin,
                                   Overwrite overwrite, const CompanionFiles& companions)
{
    // Fails before anything is encoded or written, so a map that cannot be used leaves no files
    // behind.
    CV_Assert((gain.type() == CV_32FC1 || gain.type() == CV_32FC3) && kest::hasUsableGains(gain));
    const std::string sidecarName = sidecarPath(path);
    std::error_code error;
    // Neither file is written when one of them is in the way.
    if (overwrite == Overwrite::Never && fs::exists(fs::symlink_status(sidecarName, error)))
        throw FileExists(sidecarName);
    const nlohmann::ordered_json sidecar = describeGainMap(gain, origin);
    const std::string text = sidecar.dump(2) + "\n";
    // Image and sidecar are both complete in memory before the write starts, so an encoding error
    // leaves the disk untouched.
    CompanionFiles files = {{path, encodeGainMapImage(gain, path)},
                            {sidecarName, std::vector<unsigned char>(text.begin(), text.end())}};
    files.insert(files.end(), companions.begin(), companions.end());
    writeFilesTogether(files, overwrite);
    return sidecar;
}

nlohmann::ordered_json saveEstimatedGainMap(const std::string& path, const cv::Mat& gain,
                                            GainMapOrigin origin,
                                            const std::vector<FrameBrightness>& brightness,
                                            const cv::Mat& dark, Overwrite overwrite)
{
    // The estimate is required because the companions' names are stored through it below; an empty
    // dark means there is no dark field to write.
    CV_Assert(origin.estimate && (dark.empty() || dark.depth() == CV_8U || dark.depth() == CV_16U));
    CompanionFiles companions;
    if (!brightness.empty()) {
        const std::string name = brightnessPath(path);
        const std::string text =
            describeBrightness(brightness, gain.channels(), fs::path(path).filename().string()).dump(2) +
            "\n";
        companions.emplace_back(name, std::vector<unsigned char>(text.begin(), text.end()));
        // Only the bare file name is recorded, so the reference still holds when the folder is
        // moved. origin was taken by value, so the caller's copy keeps its old name.
        origin.estimate->brightnessFile = fs::path(name).filename().string();
    }
    if (!dark.empty()) {
        const std::string name = darkFieldPath(path);
        std::string note;
        companions.emplace_back(name, encodeImage(dark, ".tiff", note));
        origin.estimate->darkFile = fs::path(name).filename().string();
    }
    // Called last, because describeGainMap reads the names filled in above.
    return saveGainMap(path, gain, origin, overwrite, companions);
}

// Scans row by row and describes the first gain out of range; an empty string means every gain can
// be used.
std::string firstUnusableGain(const cv::Mat& gain)
{
    const int channels = gain.channels();
    for (int y = 0; y < gain.rows; ++y) {
        const float* row = gain.ptr<float>(y);
        for (int x = 0; x < gain.cols; ++x)
            for (int c = 0; c < channels; ++c) {
                // Samples are interleaved: with 3 channels, x = 2 and c = 1 is element 7 of the
                // row.
                const float value = row[x * channels + c];
                // The test asks for the good range because every comparison with NaN is false;
                // asking for value < low or value > high would let NaN through.
                if (value >= kLowestGain && value <= kHighestGain)
                    continue;
                std::ostringstream text;
                // The order matters: infinity is tested before the sign, so minus infinity reads
                // "infinite", and what reaches the last branch is finite, positive and out of
                // range.
                if (std::isnan(value))
                    text << "NaN";
                else if (std::isinf(value))
                    text << "infinite";
                else if (value == 0.0f)
                    text << "0";
                else if (value < 0.0f)
                    text << "negative (" << value << ")";
                else
                    text << value << " (outside " << kLowestGain << " .. " << kHighestGain << ")";
                text << " at x " << x << ", y " << y;
                if (channels > 1)
                    text << ", " << channelNames(channels)[c];
                return text.str();
            }
    }
    return {};
}

LoadedGainMap loadGainMap(const std::string& path)
{
    LoadedGainMap loaded;
    loaded.gain = readGainMapImage(path);
    const cv::Mat& gain = loaded.gain;

    const std::string name = sidecarPath(path);
    std::error_code error;
    // On some platforms a folder opens as a stream and fails only when read, which would be
    // reported as bad JSON.
    if (fs::exists(name, error) && !fs::is_regular_file(name, error))
        throw sidecarError(name, "is not a file (a folder?), so the gain map " + path + " has no sidecar");
    std::ifstream in(name);
    // Names the map rather than the sidecar as the failing file, since it is the map that cannot
    // be used alone.
    if (!in)
        throw IoError(path, "its sidecar " + name +
                                " is missing or unreadable; a gain map is used only with the sidecar that "
                                "kestimage calibrate writes beside it");
    try {
        loaded.sidecar = nlohmann::ordered_json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        // Turns the parser's exception into the IoError used for the other sidecar faults.
        throw sidecarError(name, std::string("not valid JSON (") + e.what() + ")");
    }
    const nlohmann::ordered_json& sidecar = loaded.sidecar;
    // is_object comes first because value() throws on JSON that is not an object, such as a bare
    // array.
    if (!sidecar.is_object() || sidecar.value("format", std::string()) != kFormatName)
        throw sidecarError(name, std::string("not the sidecar of a gain map (no \"format\": \"") +
                                     kFormatName + "\")");
    // The wide upper limit lets a newer version through to the next check, whose message says
    // which version this build reads.
    const int version = intField(sidecar, "format_version", name, 1, std::numeric_limits<int>::max());
    if (version < 1 || version > kGainMapFormatVersion)
        throw sidecarError(name, "format version " + std::to_string(version) +
                                     ", this kestimage reads version " +
                                     std::to_string(kGainMapFormatVersion));
    const int side = std::numeric_limits<int>::max();
    const cv::Size size(intField(sidecar, "width", name, 1, side),
                        intField(sidecar, "height", name, 1, side));
    const int channels = intField(sidecar, "channels", name, 1, 4);
    // Compared before the gains are looked at, so a sidecar beside the wrong image is reported by
    // its size.
    if (size != gain.size() || channels != gain.channels())
        throw sidecarError(name, "describes a map of " + describeSize(size, channels) + ", but " + path +
                                     " is " + describeSize(gain.size(), gain.channels()));
    const auto range = sidecar.find("gain_range");
    if (range == sidecar.end() || !range->is_object())
        throw sidecarError(name, "no \"gain_range\"");
    const GainRange described{numberField(*range, "min", name), numberField(*range, "max", name)};

    // Must precede the range comparison: NaN does not compare, so a minimum and maximum taken over
    // it would mean nothing.
    const std::string unusable = firstUnusableGain(gain);
    if (!unusable.empty())
        throw IoError(path, "a gain is " + unusable +
                                "; a map must hold finite gains above 0, and this one is refused");
    const GainRange actual = rangeOf(gain);
    // Exact comparison works because a float widens to double without loss and the JSON writer
    // prints enough digits to read the same double back. It also needs the image to return its
    // floats unchanged.
    if (described.low != actual.low || described.high != actual.high)
        throw sidecarError(name, "describes another map (its gain range differs from that of " + path + ")");
    return loaded;
}

} // namespace kestimage
