// calibrate: a gain map from flat frames (and dark frames), or estimated from
// ordinary frames of the same optics, saved for apply-gain.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "batch.hpp"
#include "calibration/calibration.hpp"
#include "flatfield/flatfield.hpp"
#include "gain_map.hpp"
#include "gain_preview.hpp"
#include "image_io.hpp"
#include "subcommand.hpp"

namespace kestimage {

namespace fs = std::filesystem;

namespace {

struct Options {
    std::vector<std::string> flats;
    std::vector<std::string> darks;
    std::vector<std::string> estimate;
    std::string output;
    std::string preview;
    ReadLimits limits;
    bool force = false;
    bool strict = false;
    bool quiet = false;
    bool json = false;
};

// A refusal before anything is read: the usage is wrong.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string describeFrame(const cv::Mat& colour)
{
    return describeSize(colour.size(), colour.channels()) + ", " + std::to_string(colour.elemSize1() * 8) +
           "-bit";
}

// The files this run writes: a folder of frames may hold them from a run
// before, and they are no frames.
std::vector<std::string> outputsOfTheRun(const Options& options)
{
    std::vector<std::string> outputs = {options.output, sidecarPath(options.output)};
    if (!options.preview.empty())
        outputs.push_back(options.preview);
    return outputs;
}

// The image files of the arguments: files as they are, folders' image files
// in name order (but this run's outputs).
std::vector<std::string> expand(const std::vector<std::string>& arguments, const Options& options)
{
    const std::vector<std::string> outputs = outputsOfTheRun(options);
    std::vector<std::string> files;
    for (const std::string& argument : arguments) {
        std::error_code error;
        if (!fs::is_directory(argument, error)) {
            files.push_back(argument);
            continue;
        }
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(argument, error))
            if (entry.is_regular_file(error) && isImagePath(entry.path().string()) &&
                std::none_of(outputs.begin(), outputs.end(),
                             [&](const std::string& output) { return samePath(entry.path(), output); }))
                found.push_back(entry.path().string());
        if (found.empty())
            throw Usage(argument + ": no image files in this folder");
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

// The frames of one kind, read at full depth, alpha left out; all of one
// size and type, and of `like`'s when it is given.
std::vector<cv::Mat> readStack(const std::vector<std::string>& files, const std::string& role,
                               std::vector<GainMapSource>& sources, const cv::Mat* like,
                               const Options& options)
{
    std::vector<cv::Mat> frames;
    bool alphaDropped = false;
    for (const std::string& file : files) {
        const cv::Mat pixels = readImage(file);
        ColourFrame frame;
        try {
            frame = splitColour(pixels);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(file + ": " + e.what());
        }
        alphaDropped = alphaDropped || !frame.alpha.empty();
        const cv::Mat& first = like ? *like : frames.empty() ? frame.colour : frames.front();
        if (frame.colour.size() != first.size() || frame.colour.type() != first.type())
            throw std::runtime_error(role + " " + file + " is " + describeFrame(frame.colour) + ", but " +
                                     (like ? "the flat frames are " : files.front() + " is ") +
                                     describeFrame(first) +
                                     ": the frames of a calibration must all be alike");
        frames.push_back(frame.colour);
        sources.push_back(sourceOf(role, file, frame.colour));
    }
    if (alphaDropped && !options.quiet)
        std::cerr << "note: the alpha channel of the " << role << " frames plays no part in the gain map\n";
    return frames;
}

// The frequency-domain gain map of one frame of any depth, measured on
// forGainMeasurement's 8-bit frame; a grey frame's map is then the green
// channel. Targets are given in the frame's own units.
cv::Mat estimatedGains(const cv::Mat& frame, cv::Scalar& targets)
{
    double scale = 1;
    const cv::Mat colour = forGainMeasurement(frame, "the frame to estimate from", scale);
    cv::Mat gain(colour.size(), CV_32FC3);
    // The library's own flat fielding, as the class does it (no gain cap).
    kest::OtsuStats stats{};
    const std::optional<cv::Scalar> means = kest::flatFieldGains(colour, gain, cv::Scalar(), stats);
    if (!means)
        throw std::runtime_error(
            "no gain map could be estimated: the white balance that the flat fielding starts "
            "with found no bright region in the frame");
    targets = *means / scale;
    if (frame.channels() == 1) {
        cv::extractChannel(gain, gain, 1);
        targets = cv::Scalar::all(targets[1]);
    }
    return gain;
}

// What makes a map from flats suspect: flats no brighter than the darks
// (the two swapped?), a flat whose light is within the darks' noise, gains
// above 10 (dead or unlit samples). Each in words with how many samples.
std::vector<std::string> suspectCalibration(const cv::Mat& flat, const cv::Mat& dark, const cv::Mat& gain)
{
    std::vector<std::string> found;
    const auto samples = [](size_t count) {
        return std::to_string(count) + (count == 1 ? " sample" : " samples");
    };
    if (!dark.empty()) {
        cv::Mat darker;
        cv::compare(flat.reshape(1), dark.reshape(1), darker, cv::CMP_LT);
        const size_t count = size_t(cv::countNonZero(darker));
        cv::Scalar flatMean, darkMean, darkNoise, unused;
        cv::meanStdDev(flat.reshape(1), flatMean, unused);
        cv::meanStdDev(dark.reshape(1), darkMean, darkNoise);
        if (flatMean[0] <= darkMean[0])
            found.push_back("the flats (mean " + std::to_string(flatMean[0]) +
                            ") are no brighter than the darks (mean " + std::to_string(darkMean[0]) + "); " +
                            samples(count) +
                            " of the flat are darker than the dark: were --flat and --dark swapped?");
        else if (flatMean[0] - darkMean[0] <= 3 * darkNoise[0])
            found.push_back("the flats' light (mean " + std::to_string(flatMean[0] - darkMean[0]) +
                            " above the dark) is within the darks' noise (standard deviation " +
                            std::to_string(darkNoise[0]) + "): the map is mostly noise");
        else if (count)
            found.push_back(samples(count) + " of the flat are darker than the dark");
    }
    cv::Mat high;
    cv::compare(gain.reshape(1), 10.0, high, cv::CMP_GT);
    if (const int count = cv::countNonZero(high))
        found.push_back(samples(size_t(count)) + " have gains above 10 (dead or unlit samples?)");
    return found;
}

void checkOutputs(const std::vector<std::string>& inputs, const Options& options)
{
    if (options.output.empty())
        throw Usage("give -o GAIN.tiff, the gain map to write");
    if (!isTiffPath(options.output))
        throw Usage("-o " + options.output + ": a gain map is a TIFF file (.tif or .tiff)");
    if (!options.preview.empty() && !isImagePath(options.preview))
        throw Usage("--preview " + options.preview + ": not an image format the tool writes (png, ...)");
    const std::vector<std::string> outputs = outputsOfTheRun(options);
    for (size_t i = 0; i < outputs.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (samePath(outputs[i], outputs[j]))
                throw Usage(outputs[i] + " is asked for twice: give the preview its own name");
    for (const std::string& output : outputs) {
        for (const std::string& input : inputs)
            if (samePath(input, output))
                throw Usage("refused: the output " + output + " is one of the inputs");
        std::error_code error;
        if (fs::exists(output, error) && !options.force)
            throw Usage(output + " exists: not overwritten (use --force to replace it)");
    }
}

int calibrate(const Options& options)
{
    const bool estimating = !options.estimate.empty();
    if (estimating == !options.flats.empty())
        throw Usage("give either --flat FLAT... (flat frames) or --estimate FRAME... (ordinary frames)");
    if (estimating && !options.darks.empty())
        throw Usage("--dark goes with --flat: an estimate has no dark frames");
    const std::vector<std::string> inputs = expand(estimating ? options.estimate : options.flats, options);
    const std::vector<std::string> darkFiles = expand(options.darks, options);
    std::vector<std::string> everything = inputs;
    everything.insert(everything.end(), darkFiles.begin(), darkFiles.end());
    checkOutputs(everything, options);

    GainMapOrigin origin;
    origin.method = estimating ? "estimate" : "flat";
    cv::Mat gain;
    std::string made;
    if (estimating) {
        const std::vector<cv::Mat> frames = readStack(inputs, "frame", origin.sources, nullptr, options);
        // Objects that differ from frame to frame drop out of the median; the
        // shared illumination stays.
        gain =
            estimatedGains(frames.size() == 1 ? frames.front() : kest::medianFrames(frames), origin.targets);
        made = frames.size() == 1
                   ? "estimated from 1 frame"
                   : "estimated from the median of " + std::to_string(frames.size()) + " frames";
    } else {
        const std::vector<cv::Mat> flats = readStack(inputs, "flat", origin.sources, nullptr, options);
        cv::Mat master = flats.size() == 1 ? flats.front().clone() : kest::averageFrames(flats);
        const std::vector<cv::Mat> darks = readStack(darkFiles, "dark", origin.sources, &master, options);
        const cv::Mat flat = master.clone();
        const cv::Mat dark = darks.empty()       ? cv::Mat()
                             : darks.size() == 1 ? darks.front()
                                                 : kest::averageFrames(darks);
        if (!darks.empty())
            kest::subtractDark(master, dark);
        gain = kest::twoPointGainMap(master);
        for (const std::string& warning : suspectCalibration(flat, dark, gain)) {
            if (options.strict)
                throw std::runtime_error(warning + "; no map written (--strict)");
            if (!options.quiet)
                std::cerr << "warning: " << warning << "\n";
        }
        origin.targets = cv::mean(master);
        made = "from " + std::to_string(flats.size()) + (flats.size() == 1 ? " flat" : " flats") +
               (darks.empty()
                    ? std::string()
                    : " and " + std::to_string(darks.size()) + (darks.size() == 1 ? " dark" : " darks"));
    }
    const std::string unusable = firstUnusableGain(gain);
    if (!unusable.empty())
        throw std::runtime_error("the gain map has a gain of " + printable(unusable) +
                                 " (a channel without light?); no map written");

    const nlohmann::ordered_json sidecar = saveGainMap(options.output, gain, origin);
    if (!options.preview.empty())
        writeImage(options.preview, gainMapPreview(gain));
    if (options.json)
        std::cout << sidecar.dump() << std::endl;
    if (!options.quiet) {
        std::cerr << options.output << ": " << describeSize(gain.size(), gain.channels()) << ", " << made
                  << "; gains " << sidecar["gain_range"]["min"].get<double>() << " .. "
                  << sidecar["gain_range"]["max"].get<double>() << "; sidecar "
                  << sidecarPath(options.output);
        if (!options.preview.empty())
            std::cerr << "; preview " << options.preview;
        std::cerr << "\n";
    }
    return 0;
}

int run(const Options& options)
{
    setReadLimits(options.limits);
    try {
        return calibrate(options);
    } catch (const Usage& e) {
        std::cerr << "error: " << printable(e.what()) << "\n";
        return 2;
    } catch (const cv::Exception& e) {
        std::cerr << "error: OpenCV refused the frames (" << e.err << ")\n";
        return 1;
    }
}

void addOptions(CLI::App& app, Options& options)
{
    app.add_option("--flat", options.flats,
                   "Flat frames (an evenly lit, empty field), averaged sample by sample");
    app.add_option("--dark", options.darks,
                   "Dark frames (no light), averaged and taken from the master flat");
    app.add_option("--estimate", options.estimate,
                   "Ordinary frames of the same optics instead of flats: the map is estimated from their "
                   "median (or from the one frame)");
    app.add_option("-o,--output", options.output,
                   "The gain map to write, a TIFF (its sidecar .json beside it)")
        ->required();
    app.add_option("--preview", options.preview, "Also write a picture of the map (PNG) to look at");
    app.add_flag("-f,--force", options.force, "Replace a map, sidecar or preview that exists already");
    app.add_flag("--strict", options.strict,
                 "Refuse suspect flats and darks (flats no brighter than the darks or within their noise, "
                 "gains above 10) instead of warning");
    app.add_flag("-q,--quiet", options.quiet, "Print nothing but errors");
    app.add_flag("--json", options.json, "Print the sidecar as one JSON object on standard output");
    addReadLimitOptions(app, options.limits);
}

} // namespace

Subcommand calibrateSubcommand()
{
    Subcommand s;
    s.name = "calibrate";
    s.description =
        "Gain map from flat frames (and darks), or estimated from ordinary frames, for apply-gain";
    s.example =
        "kestimage calibrate --flat flat1.tif flat2.tif --dark dark.tif -o gain.tiff --preview gain.png\n"
        "  kestimage calibrate --estimate timelapse/ -o gain.tiff";
    const auto options = std::make_shared<Options>();
    s.addOptions = [options](CLI::App& app) { addOptions(app, *options); };
    s.run = [options] { return run(*options); };
    return s;
}

} // namespace kestimage
