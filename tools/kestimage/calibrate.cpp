// calibrate: a gain map from flat frames (and dark frames), or estimated from
// ordinary frames of the same optics, saved for apply-gain.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "batch.hpp"
#include "calibration/calibration.hpp"
#include "estimate/estimate.hpp"
#include "flatfield/flatfield.hpp"
#include "gain_map.hpp"
#include "gain_preview.hpp"
#include "image_io.hpp"
#include "subcommand.hpp"

namespace kestimage {

namespace fs = std::filesystem;

namespace {

// Turns flat frames, or ordinary frames of the same optics, into a gain map saved as a TIFF with a
// sidecar. The parsed arguments are expanded to file names, the output names are checked against
// them and against what exists on disk, and after that the frames are read. Flats are averaged,
// cleared of the dark and inverted into gains, while ordinary frames go through an estimate that
// also measures how well the map explains them. Both routes fill a shared origin record for the
// sidecar and pass the same test for unusable gains before saving. Read limits have to be set
// before the reading starts, and usage errors end in exit code 2.
struct Options {
    std::vector<std::string> flats;
    std::vector<std::string> darks;
    std::vector<std::string> estimate;
    bool estimateDark = false;
    // Zero lets the fit choose, and it also stands for "not given": a value of 0 passes the checks
    // that refuse --smoothness with flats or with a single frame.
    double smoothness = 0;
    std::string output;
    std::string preview;
    ReadLimits limits;
    bool force = false;
    // Turns the warnings on suspect flats and on a poorly explained one-frame estimate into errors
    // thrown before saving. The warning about too few frames stays a warning.
    bool strict = false;
    // Silences warnings, notes and the closing line on standard error. Errors and the JSON record
    // are still printed.
    bool quiet = false;
    bool json = false;
};

// A refusal before anything is read: the usage is wrong.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The depth comes from the bytes of one channel's sample, so 2 bytes read as "16-bit". Types of
// equal width, such as 32-bit integers and floats, get the same text.
std::string describeFrame(const cv::Mat& colour)
{
    return describeSize(colour.size(), colour.channels()) + ", " + std::to_string(colour.elemSize1() * 8) +
           "-bit";
}

// Fewer frames than this make a rough estimate, and the tool says so.
constexpr size_t kFramesForAnEstimate = 5;
// A one-frame map whose light explains less of the frame's variance than
// this is mostly the scene's, not the optics'.
constexpr double kReliablyExplained = 0.5;

// The files this run may write: a folder of frames may hold them from a run
// before, and they are no frames.
std::vector<std::string> outputsOfTheRun(const Options& options)
{
    // With --estimate the dark field and brightness names are listed even if this run will not
    // write them, so that a leftover from an earlier run in the frames' folder is not read as a
    // frame.
    std::vector<std::string> outputs = {options.output, sidecarPath(options.output)};
    if (!options.estimate.empty()) {
        outputs.push_back(darkFieldPath(options.output));
        outputs.push_back(brightnessPath(options.output));
    }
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
        // A path that does not exist is no directory either, so it goes on as a plain file name
        // and is left for the reading to deal with. Files named directly are not filtered against
        // the outputs here; checkOutputs refuses such a clash.
        if (!fs::is_directory(argument, error)) {
            files.push_back(argument);
            continue;
        }
        std::vector<std::string> found;
        // Subfolders are not entered. A folder that cannot be opened gives an empty iteration and
        // so ends in the "no image files" refusal below.
        for (const auto& entry : fs::directory_iterator(argument, error))
            if (entry.is_regular_file(error) && isImagePath(entry.path().string()) &&
                std::none_of(outputs.begin(), outputs.end(),
                             [&](const std::string& output) { return samePath(entry.path(), output); }))
                found.push_back(entry.path().string());
        if (found.empty())
            throw Usage(argument + ": no image files in this folder");
        // Sorting is by character within one folder, so frame10.tif comes before frame2.tif; the
        // order of the arguments themselves is kept. This order later pairs files with their
        // brightness values.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    // Duplicates stay: a file named directly and found again through its folder is read twice and
    // counts twice in an average.
    return files;
}

// The frames of one kind, read at full depth, alpha left out; all of one
// size and type, and of `like`'s when it is given.
std::vector<cv::Mat> readStack(const std::vector<std::string>& files, const std::string& role,
                               std::vector<GainMapSource>& sources, const cv::Mat* like,
                               const std::string& likeName, const Options& options)
{
    // An empty file list gives an empty stack, which is how a run without darks passes through
    // here. Sources are appended, so a second call for the darks adds its entries after those of
    // the frames.
    std::vector<cv::Mat> frames;
    bool alphaDropped = false;
    for (const std::string& file : files) {
        const cv::Mat pixels = readImage(file);
        ColourFrame frame;
        // The error is rethrown with the file name in front, since splitColour sees pixels and
        // cannot tell which file they came from.
        try {
            frame = splitColour(pixels);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(file + ": " + e.what());
        }
        alphaDropped = alphaDropped || !frame.alpha.empty();
        // Without `like`, the first frame is compared with itself and sets the standard for the
        // rest. The reference may point into `frames`, so it must not be used after the push_back
        // below, which can move the elements.
        const cv::Mat& first = like ? *like : frames.empty() ? frame.colour : frames.front();
        if (frame.colour.size() != first.size() || frame.colour.type() != first.type())
            throw std::runtime_error(role + " " + file + " is " + describeFrame(frame.colour) + ", but " +
                                     (like ? likeName + " are " : files.front() + " is ") +
                                     describeFrame(first) +
                                     ": the frames of a calibration must all be alike");
        frames.push_back(frame.colour);
        sources.push_back(sourceOf(role, file, frame.colour));
    }
    // Printed once per stack, however many of its frames had an alpha channel.
    if (alphaDropped && !options.quiet)
        std::cerr << "note: the alpha channel of the " << role << " frames plays no part in the gain map\n";
    return frames;
}

// The frequency-domain gain map of one frame of any depth, measured on
// forGainMeasurement's 8-bit frame; a grey frame's map is then the green
// channel. Targets are given in the frame's own units.
cv::Mat estimatedGains(const cv::Mat& frame, cv::Scalar& targets)
{
    // Filled in by forGainMeasurement and divided out of the means below: with a scale of 0.5, a
    // measured mean of 100 becomes a target of 200 in the frame's own units.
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
    // The measurement works on three channels, but the map must match a one-channel frame. The
    // green target is copied to the other places so that it agrees with the green gains kept.
    if (frame.channels() == 1) {
        cv::extractChannel(gain, gain, 1);
        targets = cv::Scalar::all(targets[1]);
    }
    return gain;
}

// How much of the frame's variance the light that the map corrects (1 /
// gain, scaled to each channel by least squares) explains: 1 less the
// residual's sum of squares over the frame's about its mean, summed over the
// channels; 0 to 1.
double explainedByMap(const cv::Mat& frame, const cv::Mat& gain)
{
    // Doubles keep the sums of squares below accurate for large frames. As an example, samples 2
    // and 4 with light 1 and 2 give a scale of 10 / 5 = 2, a residual of 0 and a result of 1; with
    // an even light of 1 and 1 the scale is 3, residual and total are both 2, and the result is 0.
    cv::Mat samples, light;
    frame.convertTo(samples, CV_64F);
    gain.convertTo(light, CV_64F);
    cv::divide(1.0, light, light);
    std::vector<cv::Mat> frames, lights;
    cv::split(samples, frames);
    cv::split(light, lights);
    double residual = 0, total = 0;
    for (size_t c = 0; c < frames.size(); ++c) {
        // A one-channel map serves the frame's further channels too: the index stops at the last
        // light there is.
        const cv::Mat& l = lights[std::min(c, lights.size() - 1)];
        // The tiny floor avoids a division by zero where the light is zero throughout.
        const double scale = frames[c].dot(l) / std::max(l.dot(l), 1e-300);
        const cv::Mat left = frames[c] - scale * l;
        residual += left.dot(left);
        const cv::Mat centred = frames[c] - cv::mean(frames[c])[0];
        total += centred.dot(centred);
    }
    // A frame without variance leaves nothing to explain and would otherwise divide by zero.
    if (total <= 0)
        return 1;
    // The fit has a scale but no offset, so it can do worse than the plain mean. Samples 1 and 3
    // with light 3 and 1 leave a residual of 6.4 against a total of 2, which gives -2.2 and is
    // clamped to 0.
    return std::clamp(1 - residual / total, 0.0, 1.0);
}

// The per-channel mean of the frames (less the dark): the level a map of
// mean gain about 1 keeps.
cv::Scalar meanLevel(const std::vector<cv::Mat>& frames, const cv::Mat& dark)
{
    // Averaging the frames' means equals the mean over their samples because readStack lets
    // through frames of one size. Means of 100 and 120 with a dark of mean 10 give 100. The list
    // must not be empty, as its size is the divisor.
    cv::Scalar total;
    for (const cv::Mat& frame : frames)
        total += cv::mean(frame);
    total /= double(frames.size());
    if (!dark.empty())
        total -= cv::mean(dark);
    return total;
}

// What makes a map from flats suspect: flats no brighter than the darks
// (the two swapped?), a flat whose light is within the darks' noise, gains
// above 10 (dead or unlit samples). Each in words with how many samples.
std::vector<std::string> suspectCalibration(const cv::Mat& flat, const cv::Mat& dark, const cv::Mat& gain)
{
    // `flat` must be the master before the dark is taken off, or the comparisons with the dark
    // lose their meaning; `gain` is the map made after the subtraction. An empty result means
    // nothing suspect was found.
    std::vector<std::string> found;
    const auto samples = [](size_t count) {
        return std::to_string(count) + (count == 1 ? " sample" : " samples");
    };
    if (!dark.empty()) {
        cv::Mat darker;
        // Reshaping to one channel makes the count one of samples, not pixels: a pixel of three
        // channels counts up to three times. countNonZero also requires a single channel.
        cv::compare(flat.reshape(1), dark.reshape(1), darker, cv::CMP_LT);
        const size_t count = size_t(cv::countNonZero(darker));
        cv::Scalar flatMean, darkMean, darkNoise, unused;
        cv::meanStdDev(flat.reshape(1), flatMean, unused);
        cv::meanStdDev(dark.reshape(1), darkMean, darkNoise);
        // At most one of these three findings is reported, the gravest first. A flat of mean 105
        // over a dark of mean 100 with a standard deviation of 2 is 5 brighter, which is within 3
        // * 2 = 6 and so counts as noise.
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
    // Tested with or without darks, so it can join a finding from above. A gain of exactly 10 is
    // not counted.
    cv::compare(gain.reshape(1), 10.0, high, cv::CMP_GT);
    if (const int count = cv::countNonZero(high))
        found.push_back(samples(size_t(count)) + " have gains above 10 (dead or unlit samples?)");
    return found;
}

// Expects the files this run will really write in `written`. Nothing is created here, and the
// checks come before any frame is read, so a refusal leaves the disk as it was.
void checkOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& written,
                  const Options& options)
{
    if (options.output.empty())
        throw Usage("give -o GAIN.tiff, the gain map to write");
    if (!isTiffPath(options.output))
        throw Usage("-o " + options.output + ": a gain map is a TIFF file (.tif or .tiff)");
    if (!options.preview.empty() && !isImagePath(options.preview))
        throw Usage("--preview " + options.preview + ": not an image format the tool writes (png, ...)");
    const std::vector<std::string>& outputs = written;
    // Compares each pair once, by resolved path and not by spelling, so two ways of writing the
    // same place are caught.
    for (size_t i = 0; i < outputs.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (samePath(outputs[i], outputs[j]))
                throw Usage(outputs[i] + " is asked for twice: give the preview its own name");
    // The clash with an input comes first and ignores --force: forcing replaces earlier results,
    // but not the frames the map is made from.
    for (const std::string& output : outputs) {
        for (const std::string& input : inputs)
            if (samePath(input, output))
                throw Usage("refused: the output " + output + " is one of the inputs");
        std::error_code error;
        if (fs::exists(output, error) && !options.force)
            throw Usage(output + " exists: not overwritten (use --force to replace it)");
    }
}

// Goes to standard error so that --json output on standard output stays a single JSON object.
void warn(const std::string& warning, const Options& options)
{
    if (!options.quiet)
        std::cerr << "warning: " << warning << "\n";
}

// A map estimated from ordinary frames: one frame by the frequency-domain
// flat fielding, several by the multi-frame fit. Fills `origin` and the
// files written beside the map; returns the map.
cv::Mat estimateMap(const std::vector<std::string>& inputs, const std::vector<std::string>& darkFiles,
                    const Options& options, GainMapOrigin& origin, std::vector<FrameBrightness>& brightness,
                    cv::Mat& darkField, std::string& made)
{
    // The frames are read first because the first of them sets the size and type the darks must
    // match. At least one is present: the caller passes a non-empty list, and expand refuses a
    // folder without images.
    const std::vector<cv::Mat> frames = readStack(inputs, "frame", origin.sources, nullptr, "", options);
    const std::vector<cv::Mat> darks =
        readStack(darkFiles, "dark", origin.sources, &frames.front(), "the frames", options);
    // An empty Mat stands for "no dark" from here on, also for the saving. One dark is used as it
    // is, and averaging starts at two.
    const cv::Mat dark = darks.empty()       ? cv::Mat()
                         : darks.size() == 1 ? darks.front()
                                             : kest::averageFrames(darks);
    const size_t count = frames.size();
    GainMapEstimate estimated;
    estimated.frames = int(count);
    // An estimated dark takes precedence in the wording, but the two cannot meet: calibrate
    // refuses --estimate-dark together with --dark.
    estimated.dark = options.estimateDark ? "estimated" : dark.empty() ? "none" : "frames";
    if (count < kFramesForAnEstimate)
        warn("an estimate from " + std::to_string(count) + (count == 1 ? " frame" : " frames") +
                 " is rough: give --estimate " + std::to_string(kFramesForAnEstimate) +
                 " or more frames of different scenes through the same optics (more are better)",
             options);

    cv::Mat gain;
    darkField = dark;
    // The count is of files after folders are expanded, so a folder with a single image takes this
    // branch too.
    if (count == 1) {
        if (options.estimateDark)
            throw Usage("--estimate-dark needs several frames: one frame cannot tell a dark field from "
                        "its scene (give --dark DARK... instead)");
        if (options.smoothness != 0)
            throw Usage("--smoothness is the multi-frame fit's; one frame is estimated by the "
                        "frequency-domain flat fielding");
        // subtractDark changes its first argument in place and a Mat copy shares its pixels, so
        // the clone keeps the frame that was read intact.
        cv::Mat frame = frames.front().clone();
        if (!dark.empty())
            kest::subtractDark(frame, dark);
        gain = estimatedGains(frame, origin.targets);
        estimated.fit = "one frame";
        // Judged on the frame less its dark, the same pixels the gains were measured on; the raw
        // frame would add the dark's level to what the light has to explain.
        estimated.explained = explainedByMap(frame, gain);
        // At 0.42, for example, the message says 42 % and the map is still saved, unless --strict
        // throws here before anything is written.
        if (estimated.explained < kReliablyExplained) {
            const std::string unreliable =
                "the map explains only " + std::to_string(int(std::lround(100 * estimated.explained))) +
                " % of the frame's variance: one frame cannot tell the light from the scene, so the map "
                "is unreliable; estimate from several frames (--estimate FRAME..., " +
                std::to_string(kFramesForAnEstimate) + " or more), or take a flat frame (--flat)";
            if (options.strict)
                throw std::runtime_error(unreliable + "; no map written (--strict)");
            warn(unreliable, options);
        }
        made = "estimated from 1 frame";
    } else {
        kest::FlatFieldEstimateOptions fit;
        fit.estimateDark = options.estimateDark;
        fit.smoothness = options.smoothness;
        // fit.dark stays empty without dark frames; whether a dark is to be estimated is told
        // separately by estimateDark.
        if (!dark.empty())
            dark.convertTo(fit.dark, CV_32F);
        const kest::FlatFieldEstimate estimate = kest::estimateFlatField(frames, fit);
        gain = kest::gainsOfFlat(estimate.flat);
        // The estimated dark replaces the empty one and takes the frames' depth, so it can be used
        // beside them. For integer frames this rounds: 12.6 becomes 13.
        if (options.estimateDark)
            estimate.dark.convertTo(darkField, frames.front().depth());
        // Must follow the conversion above, so that the level is computed with the same dark field
        // that is returned for saving.
        origin.targets = meanLevel(frames, darkField);
        estimated.fit = "frames";
        estimated.smoothness = estimate.smoothness;
        estimated.explained = estimate.explained;
        // Names and values are paired by position, which holds because readStack keeps the order
        // of `inputs` and refuses the whole run rather than skip a frame.
        for (size_t i = 0; i < count; ++i)
            brightness.push_back({inputs[i], estimate.brightness[i]});
        made = "estimated from " + std::to_string(count) + " frames (the field explains " +
               std::to_string(int(std::lround(100 * estimate.explained))) + " % of their variance)";
    }
    if (!darkField.empty()) {
        const std::string darkPath = darkFieldPath(options.output);
        made += std::string(options.estimateDark ? ", a dark field estimated" : ", the darks' mean") +
                " in " + darkPath + " (apply-gain --dark " + darkPath + ")";
    }
    if (count > 1)
        made += "; brightness per frame in " + brightnessPath(options.output);
    // Copied last, once the branch taken has filled in the fit and the explained share; later
    // changes to `estimated` would not reach the sidecar.
    origin.estimate = estimated;
    return gain;
}

int calibrate(const Options& options)
{
    const bool estimating = !options.estimate.empty();
    // The two sides are equal when both kinds of frames are given or when neither is, and both
    // cases are refused. What passes has exactly one kind, so `estimating` alone picks the route
    // below.
    if (estimating == !options.flats.empty())
        throw Usage("give either --flat FLAT... (flat frames) or --estimate FRAME... (ordinary frames)");
    if (!estimating && (options.estimateDark || options.smoothness != 0))
        throw Usage(std::string(options.estimateDark ? "--estimate-dark" : "--smoothness") +
                    " goes with --estimate: flat frames need no estimate");
    if (options.estimateDark && !options.darks.empty())
        throw Usage("give either --dark DARK... (dark frames) or --estimate-dark, not both");
    const std::vector<std::string> inputs = expand(estimating ? options.estimate : options.flats, options);
    const std::vector<std::string> darkFiles = expand(options.darks, options);
    // Darks count as inputs as well, so that an output cannot replace a dark frame.
    std::vector<std::string> everything = inputs;
    everything.insert(everything.end(), darkFiles.begin(), darkFiles.end());
    // What this run writes: a dark field with a dark, brightness with
    // several frames.
    std::vector<std::string> written = {options.output, sidecarPath(options.output)};
    // This condition and the next must mirror what estimateMap hands back: a dark field when one
    // is given or estimated, brightness for more than one frame. A mismatch would let a file be
    // written without its overwrite check, or refuse a run over a file it leaves alone.
    if (estimating && (options.estimateDark || !darkFiles.empty()))
        written.push_back(darkFieldPath(options.output));
    if (estimating && inputs.size() > 1)
        written.push_back(brightnessPath(options.output));
    if (!options.preview.empty())
        written.push_back(options.preview);
    checkOutputs(everything, written, options);

    GainMapOrigin origin;
    origin.method = estimating ? "estimate" : "flat";
    cv::Mat gain;
    std::string made;
    std::vector<FrameBrightness> brightness;
    cv::Mat darkField;
    if (estimating) {
        gain = estimateMap(inputs, darkFiles, options, origin, brightness, darkField, made);
    } else {
        const std::vector<cv::Mat> flats = readStack(inputs, "flat", origin.sources, nullptr, "", options);
        // A single flat is cloned because the dark is subtracted from the master in place and
        // would otherwise change the frame in `flats`.
        cv::Mat master = flats.size() == 1 ? flats.front().clone() : kest::averageFrames(flats);
        const std::vector<cv::Mat> darks =
            readStack(darkFiles, "dark", origin.sources, &master, "the flat frames", options);
        // A copy from before the subtraction, kept for suspectCalibration, which compares flat and
        // dark as they were taken.
        const cv::Mat flat = master.clone();
        const cv::Mat dark = darks.empty()       ? cv::Mat()
                             : darks.size() == 1 ? darks.front()
                                                 : kest::averageFrames(darks);
        if (!darks.empty())
            kest::subtractDark(master, dark);
        // Has to follow the subtraction: a dark level left in the master would even out its
        // differences and make the gains too weak.
        gain = kest::twoPointGainMap(master);
        // Without --strict each finding is printed and the run goes on; with it, the first one
        // ends the run.
        for (const std::string& warning : suspectCalibration(flat, dark, gain)) {
            if (options.strict)
                throw std::runtime_error(warning + "; no map written (--strict)");
            warn(warning, options);
        }
        // Taken after the dark is subtracted, so the targets are levels of light alone, as
        // meanLevel gives for an estimate of several frames.
        origin.targets = cv::mean(master);
        made = "from " + std::to_string(flats.size()) + (flats.size() == 1 ? " flat" : " flats") +
               (darks.empty()
                    ? std::string()
                    : " and " + std::to_string(darks.size()) + (darks.size() == 1 ? " dark" : " darks"));
    }
    // The last gate for both routes, independent of --strict. It stands before the saving so that
    // a failure leaves no map behind.
    const std::string unusable = firstUnusableGain(gain);
    if (!unusable.empty())
        throw std::runtime_error("the gain map has a gain of " + printable(unusable) +
                                 " (a channel without light?); no map written");

    const nlohmann::ordered_json sidecar =
        estimating ? saveEstimatedGainMap(options.output, gain, origin, brightness, darkField)
                   : saveGainMap(options.output, gain, origin);
    // Written after the map: if the preview fails, the run ends in an error although the map has
    // been saved.
    if (!options.preview.empty())
        writeImage(options.preview, gainMapPreview(gain));
    if (options.json)
        std::cout << sidecar.dump() << std::endl;
    // The gain range is read back from the sidecar instead of being computed again, so the line
    // printed and the record agree.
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

// Turns failures into exit codes: 2 for wrong usage, 1 for an error from OpenCV. Other exceptions,
// such as the runtime errors for unlike frames or a --strict refusal, are not caught here and pass
// to the caller.
int run(const Options& options)
{
    // Must come before calibrate, because readImage is called with a file name alone and is given
    // no limits there.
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

// CLI11 keeps references to these fields and fills them while parsing, so `options` has to outlive
// this call and stay in place until the parse is done.
void addOptions(CLI::App& app, Options& options)
{
    app.add_option("--flat", options.flats,
                   "Flat frames (an evenly lit, empty field), averaged sample by sample");
    app.add_option("--dark", options.darks,
                   "Dark frames (no light), averaged: taken from the master flat, or the dark field of an "
                   "estimate");
    app.add_option("--estimate", options.estimate,
                   "Ordinary frames of the same optics instead of flats (5 or more, more are better): the "
                   "flat field fitted to them all, each frame's brightness written to GAIN.brightness.json; "
                   "one frame only as a last resort (its frequency-domain flat fielding)");
    app.add_flag(
        "--estimate-dark", options.estimateDark,
        "With --estimate: estimate a dark field too, written to GAIN.dark.tiff for apply-gain --dark");
    // The check keeps negative values out, so the tests for "not 0" elsewhere mean a positive
    // smoothness.
    app.add_option("--smoothness", options.smoothness,
                   "With --estimate: how smooth the field is (0, the default: chosen from the frames; more: "
                   "smoother)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("-o,--output", options.output,
                   "The gain map to write, a TIFF (its sidecar .json beside it)")
        ->required();
    app.add_option("--preview", options.preview, "Also write a picture of the map (PNG) to look at");
    app.add_flag("-f,--force", options.force, "Replace a map, sidecar or preview that exists already");
    app.add_flag("--strict", options.strict,
                 "Refuse suspect flats and darks (flats no brighter than the darks or within their noise, "
                 "gains above 10), and a one-frame estimate that explains little of its frame, instead of "
                 "warning");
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
    // Both lambdas hold a share of one Options object, which keeps it alive after this function
    // returns. Parsing fills it through the first and `run` reads it through the second, so `run`
    // must be called after the parse.
    const auto options = std::make_shared<Options>();
    s.addOptions = [options](CLI::App& app) { addOptions(app, *options); };
    s.run = [options] { return run(*options); };
    return s;
}

} // namespace kestimage
