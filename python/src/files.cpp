// Bindings of the file front end (files/): image files read, written and
// listed, gain maps with their sidecars, and a file's frame converted to the
// form a correction takes and back, as the kestimage tool does all of it. The
// front end's IoError reaches Python as kestimage's ImageFileError (path and
// reason apart), a refusal to replace a file as FileExistsError.
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "gain_map.hpp"
#include "image_io.hpp"

namespace kestpy {

namespace {

// Paths go to the file system as the bytes Python would use for them
// (os.fsencode), and come back decoded the same way.
std::string pathArgument(const py::handle& path)
{
    // os.fsencode takes str, bytes and path objects and raises TypeError for others. It is a
    // Python call, so paths must be converted before the GIL is released.
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// The reverse of pathArgument, also used for the messages of file errors and for JSON text. It
// creates a Python object, so the GIL must be held.
py::str text(const std::string& bytes)
{
    // Returns a new reference, which reinterpret_steal below takes over without counting it again.
    // On failure it returns null with the Python error already set, and that error is passed on.
    PyObject* decoded =
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<py::ssize_t>(bytes.size()));
    if (!decoded)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// What an image file may hold: every depth OpenCV reads, up to its channels.
ArrayRule anyImage(const char* name)
{
    // Both lists are built once, on the first call, and copied into every rule returned. Only the
    // argument name differs between rules.
    static const std::vector<int> depths = {CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F};
    static const std::vector<int> channels = [] {
        std::vector<int> counts(CV_CN_MAX);
        // Fills the list with 1, 2, 3 and so on up to CV_CN_MAX, since a rule lists the accepted
        // counts one by one and has no way to give a range.
        std::iota(counts.begin(), counts.end(), 1);
        return counts;
    }();
    return {name, depths, channels};
}

// Goes through JSON text and Python's own parser, so nested objects arrive as plain dicts and
// lists. The ordered type keeps its keys in order in the text, and the dict keeps them in that
// order too.
py::object jsonObject(const nlohmann::ordered_json& value)
{
    return py::module_::import("json").attr("loads")(text(value.dump()));
}

// Shared by the image, page and gain map writers, so that force means the same in each of them.
kestimage::Overwrite overwriteOf(bool force)
{
    return force ? kestimage::Overwrite::Replace : kestimage::Overwrite::Never;
}

// The names are matched exactly, including case and the space in "as read"; anything else is a
// ValueError that quotes the name given.
kestimage::Input formOf(const std::string& name)
{
    if (name == "colour")
        return kestimage::Input::Colour;
    if (name == "planes")
        return kestimage::Input::Planes;
    if (name == "pixels")
        return kestimage::Input::Pixels;
    if (name == "as read")
        return kestimage::Input::AsRead;
    throw py::value_error("form: '" + name + "' is not colour, planes, pixels or as read");
}

// A frame in a correction's form, and what puts the result back.
struct ConvertedFrame {
    // Kept whole between the two calls, because restoreFromCorrection needs it to undo the
    // conversion.
    kestimage::Converted converted;
    // The converted pixels as Python sees them; also the source of the dtype and shape quoted when
    // a result does not match.
    py::array image;
};

// The limits of read_image's and read_pages' keywords.
kestimage::ReadLimits readLimitsOf(std::int64_t maxPixels, std::int64_t maxSide, std::int64_t maxFileSize,
                                   bool acceptDamaged)
{
    // The values are passed on as given, with no check of their own here. The defaults of the
    // keywords are set where the functions are bound.
    kestimage::ReadLimits limits;
    limits.maxPixels = maxPixels;
    limits.maxSide = maxSide;
    limits.maxFileBytes = maxFileSize;
    limits.acceptDamaged = acceptDamaged;
    return limits;
}

py::array readImage(const py::handle& path, std::int64_t maxPixels, std::int64_t maxSide,
                    std::int64_t maxFileSize, bool acceptDamaged)
{
    // Path and limits are turned into C++ values first, so that reading and decoding can run
    // without the GIL.
    const std::string file = pathArgument(path);
    const kestimage::ReadLimits limits = readLimitsOf(maxPixels, maxSide, maxFileSize, acceptDamaged);
    cv::Mat pixels;
    withoutGil([&] {
        // Works from the inside out: the bytes are read, decoded, then brought to the working
        // depth. The same limits apply to reading and decoding, and the file name goes along to
        // the decoder.
        pixels = kestimage::workingDepth(
            kestimage::decodeImage(kestimage::readFileBytes(file, limits), file, limits));
    });
    return arrayOf(std::move(pixels));
}

// Every frame of a file: the pages of a multi-page TIFF, or the one frame of
// any other, as read_image gives it.
std::vector<py::array> readPages(const py::handle& path, std::int64_t maxPixels, std::int64_t maxSide,
                                 std::int64_t maxFileSize, bool acceptDamaged)
{
    const std::string file = pathArgument(path);
    const kestimage::ReadLimits limits = readLimitsOf(maxPixels, maxSide, maxFileSize, acceptDamaged);
    std::vector<cv::Mat> pages;
    withoutGil([&] {
        const std::vector<unsigned char> bytes = kestimage::readFileBytes(file, limits);
        if (bytes.empty())
            kestimage::decodeImage(bytes, file, limits); // refuses it in read_image's words
        const kestimage::ImageHeader header = kestimage::checkImage(bytes, file, limits);
        // With more than one page the front end is given the file name and the header; otherwise
        // the bytes already in memory are decoded, so a single-frame file is not read twice.
        pages = header.pages > 1 ? kestimage::readPages(file, header, limits)
                                 : std::vector<cv::Mat>{kestimage::decodeCheckedImage(bytes, file, header)};
        // The same last step as in readImage, so a page has the depth read_image would give it.
        for (cv::Mat& page : pages)
            page = kestimage::workingDepth(page);
    });
    // The arrays are Python objects, so they are made only now that the GIL is held again. Each
    // matrix is moved into its array, and pages is not used afterwards.
    std::vector<py::array> arrays;
    for (cv::Mat& page : pages)
        arrays.push_back(arrayOf(std::move(page)));
    return arrays;
}

// The metadata of the image file at `source` (none for an empty name).
kestimage::Metadata metadataOf(const std::string& source)
{
    if (source.empty())
        return {};
    // These limits come from the front end's readLimits() and not from keywords: the write
    // functions that get here have none for reading.
    const kestimage::ReadLimits limits = kestimage::readLimits();
    const std::vector<unsigned char> bytes = kestimage::readFileBytes(source, limits);
    const kestimage::ImageHeader header = kestimage::checkImage(bytes, source, limits);
    return kestimage::readMetadata(bytes, header.format, header.format == "JPEG");
}

// The note of what the written file's format could not hold of the
// metadata, or "".
std::string droppedNote(const std::string& file, const std::vector<std::string>& dropped)
{
    if (dropped.empty())
        return "";
    std::string kinds;
    // The comma goes in front of every kind but the first. For out.bmp and the kinds a and b the
    // note reads ".bmp files cannot hold the input's a, b: left out".
    for (const std::string& kind : dropped)
        kinds += (kinds.empty() ? "" : ", ") + kind;
    const std::string extension = std::filesystem::path(file).extension().string();
    return extension + " files cannot hold the input's " + kinds + ": left out";
}

// The pages written as one TIFF; with `metadataFrom`, that file's metadata
// put in (into the first page, the resolution into every page). Returns
// what of the metadata could not be written.
std::string writePages(const py::handle& path, const std::vector<py::handle>& pages, bool force,
                       const py::object& metadataFrom)
{
    const std::string file = pathArgument(path);
    // Holds the arrays that mats only points into. A page with other strides is copied by
    // pixels(), and this vector is then the only owner of that copy, so it must outlive the write.
    std::vector<Pixels> kept;
    std::vector<cv::Mat> mats;
    for (const py::handle& page : pages) {
        kept.push_back(kestpy::pixels(page, anyImage("pages")));
        mats.push_back(kept.back().mat);
    }
    // Resolved here because pathArgument needs the GIL. From here on an empty string means that no
    // metadata was asked for.
    const std::string source = metadataFrom.is_none() ? std::string() : pathArgument(metadataFrom);
    std::string note;
    withoutGil([&] {
        // Read before anything is written. An unreadable source therefore stops the call with the
        // target untouched, and with force the source may be the very file being replaced.
        const kestimage::Metadata metadata = metadataOf(source);
        std::vector<std::string> dropped;
        // A null pointer says that no metadata was asked for, which is not the same as a source
        // file that turned out to hold none.
        kestimage::writePages(file, mats, overwriteOf(force), source.empty() ? nullptr : &metadata, dropped);
        note = droppedNote(file, dropped);
    });
    return note;
}

// The image written; with `metadataFrom`, the metadata of that image file
// put in (as the tool carries an input's to its output). Returns the notes:
// the encoder's, and what of the metadata the format cannot hold.
std::string writeImage(const py::handle& path, const py::handle& image, bool force,
                       const py::object& metadataFrom, int quality, int compression)
{
    const std::string file = pathArgument(path);
    const Pixels pixels = kestpy::pixels(image, anyImage("image"));
    // 0 is the keyword's default and is let through as it is; any other value must be 1 to 100, so
    // -1 and 101 are refused.
    if (quality != 0 && (quality < 1 || quality > 100))
        throw py::value_error("quality: " + std::to_string(quality) + " is not in 1 .. 100");
    // The default here is -1, because 0 is itself a valid level. -2 and 10 are refused.
    if (compression != -1 && (compression < 0 || compression > 9))
        throw py::value_error("compression: " + std::to_string(compression) + " is not in 0 .. 9");
    const std::string source = metadataFrom.is_none() ? std::string() : pathArgument(metadataFrom);
    std::string note;
    withoutGil([&] {
        const kestimage::Metadata metadata = metadataOf(source);
        kestimage::WriteOptions options;
        options.quality = quality;
        options.compression = compression;
        // The options hold only a pointer, so metadata has to live until writeImage returns; both
        // are locals of this block. Without a source the member keeps its default.
        if (!source.empty())
            options.metadata = &metadata;
        std::vector<std::string> dropped;
        note = kestimage::writeImage(file, pixels.mat, overwriteOf(force), options, dropped);
        const std::string lost = droppedNote(file, dropped);
        // Joins the two notes: an encoder's note a and a loss b give "a; b", and either one alone
        // stands without the separator.
        if (!lost.empty())
            note += (note.empty() ? "" : "; ") + lost;
    });
    return note;
}

// Returns the map and its sidecar as a pair: a float array and a dict.
py::tuple readGainMap(const py::handle& path)
{
    const std::string file = pathArgument(path);
    kestimage::LoadedGainMap loaded;
    // Only C++ values are filled while the GIL is released; the array and the dict are built from
    // them afterwards.
    withoutGil([&] { loaded = kestimage::loadGainMap(file); });
    return py::make_tuple(arrayOf(std::move(loaded.gain)), jsonObject(loaded.sidecar));
}

// Reads a text entry of a source. The value goes through str(), so an object such as a Path is
// accepted and stored as its text.
std::string field(const py::dict& source, const char* key)
{
    if (!source.contains(key))
        throw py::value_error(std::string("sources: every source needs \"") + key + "\"");
    return py::str(source[key]).cast<std::string>();
}

// Reads a whole-number entry of a source. Unlike field(), it does not convert freely: a value that
// is no integer makes the cast throw.
int intField(const py::dict& source, const char* key)
{
    if (!source.contains(key))
        throw py::value_error(std::string("sources: every source needs \"") + key + "\"");
    return source[key].cast<int>();
}

// An estimate's sidecar entry from its dict: fit, frames, smoothness, dark,
// explained.
kestimage::GainMapEstimate estimateOf(const py::dict& estimate)
{
    // Looks a key up and raises a ValueError naming it when it is absent, so that a forgotten
    // entry is reported by name.
    const auto need = [&](const char* key) {
        if (!estimate.contains(key))
            throw py::value_error(std::string("estimate: needs \"") + key + "\"");
        return estimate[key];
    };
    kestimage::GainMapEstimate entry;
    // The five entries are read in this order, so the first one missing is the one reported. Their
    // values are checked only once all of them are there.
    entry.fit = py::str(need("fit")).cast<std::string>();
    entry.frames = need("frames").cast<int>();
    entry.smoothness = need("smoothness").cast<double>();
    entry.dark = py::str(need("dark")).cast<std::string>();
    entry.explained = need("explained").cast<double>();
    // fit, dark and frames are checked against what is allowed; smoothness and explained are
    // stored as they come.
    if (entry.fit != "frames" && entry.fit != "one frame")
        throw py::value_error("estimate: fit '" + entry.fit + "' is not 'frames' or 'one frame'");
    if (entry.dark != "estimated" && entry.dark != "frames" && entry.dark != "none")
        throw py::value_error("estimate: dark '" + entry.dark + "' is not estimated, frames or none");
    if (entry.frames < 1)
        throw py::value_error("estimate: frames must be 1 or more");
    return entry;
}

// Checks everything before the first write, so a refused argument leaves no file behind. Arguments
// are converted with the GIL held; only the scan of the gains and the saving itself run without
// it. Returns the sidecar as a dict.
py::object saveGainMap(const py::handle& path, const py::handle& gain, const std::string& madeBy,
                       const std::vector<py::dict>& sources, const std::vector<double>& targets, bool force,
                       const std::optional<py::dict>& estimate, const py::handle& brightness,
                       const py::handle& dark)
{
    const std::string file = pathArgument(path);
    // Only float32 is taken. apply_gain rounds float64 maps to float32 itself, but a map to be
    // saved must already have the type it is stored from.
    const Pixels map = pixels(gain, {"gain", {CV_32F}, {1, 3}});
    if (madeBy != "flat" && madeBy != "estimate" && madeBy != "flatfield")
        throw py::value_error("made_by: '" + madeBy + "' is not flat, estimate or flatfield");
    // Must come before the loop below, which reads one target for each channel and would run past
    // the end of a shorter list. A grey map needs one target, a colour map three.
    if (static_cast<int>(targets.size()) != map.mat.channels())
        throw py::value_error("targets: one per channel of the map (" + std::to_string(map.mat.channels()) +
                              "), not " + std::to_string(targets.size()));
    kestimage::GainMapOrigin origin;
    origin.method = madeBy;
    for (int c = 0; c < map.mat.channels(); ++c)
        origin.targets[c] = targets[c];
    for (const py::dict& source : sources) {
        // The braces fill the members by position, and the last four are all ints, so a changed
        // order would compile and store the wrong numbers. Evaluation runs left to right, which
        // also decides which missing key is reported first.
        kestimage::GainMapSource entry{field(source, "role"),        field(source, "file"),
                                       intField(source, "width"),    intField(source, "height"),
                                       intField(source, "channels"), intField(source, "depth")};
        if (entry.role != "flat" && entry.role != "dark" && entry.role != "frame")
            throw py::value_error("sources: role '" + entry.role + "' is not flat, dark or frame");
        origin.sources.push_back(entry);
    }
    // Both stay empty unless an estimate is given. An empty dark matrix is also what the save call
    // receives when an estimate comes without a dark field.
    std::vector<kestimage::FrameBrightness> levels;
    Pixels darkField;
    if (estimate) {
        // The rule holds in one direction only: made_by='estimate' without the dict is accepted
        // and saved as a plain map.
        if (madeBy != "estimate")
            throw py::value_error("estimate: goes with made_by='estimate'");
        origin.estimate = estimateOf(*estimate);
        // One entry per frame: a file name or None, then its brightness values. A colour map needs
        // three values in each entry, a grey map one.
        for (const py::handle frame : py::reinterpret_borrow<py::sequence>(brightness)) {
            const py::tuple entry = py::reinterpret_borrow<py::tuple>(frame);
            const std::vector<double> values = entry[1].cast<std::vector<double>>();
            if (static_cast<int>(values.size()) != map.mat.channels())
                throw py::value_error("brightness: one value per channel of the map for every frame");
            kestimage::FrameBrightness level;
            // A frame that did not come from a file has None here and is recorded with an empty
            // name.
            level.file = entry[0].is_none() ? std::string() : pathArgument(entry[0]);
            for (int c = 0; c < map.mat.channels(); ++c)
                level.brightness[c] = values[c];
            levels.push_back(level);
        }
        if (!dark.is_none()) {
            // The channel list holds a single number, the map's own count, so a grey dark field is
            // refused for a colour map and the other way round.
            darkField = pixels(dark, {"dark", {CV_8U, CV_16U}, {map.mat.channels()}});
            // A rule covers depth and channels but not size, so the size is compared separately.
            if (darkField.mat.size() != map.mat.size())
                throw py::value_error("dark must have the map's size, not " + shapeText(darkField.array));
        }
    } else if (!brightness.is_none() || !dark.is_none()) {
        // Refused rather than ignored: without an estimate the two would not be saved, and the
        // caller would not learn of it.
        throw py::value_error("brightness and dark go with an estimate");
    }
    std::string unusable;
    // Scans the map for a gain that cannot be used and returns its description, or an empty string
    // when there is none. It has to run before the save, so that such a map never reaches a file.
    withoutGil([&] { unusable = kestimage::firstUnusableGain(map.mat); });
    if (!unusable.empty())
        throw py::value_error("gain has a gain of " + unusable + "; not saved");
    nlohmann::ordered_json sidecar;
    withoutGil([&] {
        // origin.estimate is set only when the caller passed an estimate, so it decides which kind
        // of map is written. Brightness levels and dark field go only with the estimated kind.
        sidecar = origin.estimate ? kestimage::saveEstimatedGainMap(file, map.mat, origin, levels,
                                                                    darkField.mat, overwriteOf(force))
                                  : kestimage::saveGainMap(file, map.mat, origin, overwriteOf(force));
    });
    return jsonObject(sidecar);
}

// Paths are encoded before the listing and decoded after it, so only the search itself runs
// without the GIL. The names come back in the order the front end gives them.
std::vector<py::str> imageFiles(const std::vector<py::object>& inputs, bool recursive)
{
    std::vector<std::string> paths;
    for (const py::object& input : inputs)
        paths.push_back(pathArgument(input));
    std::vector<std::string> files;
    withoutGil([&] { files = kestimage::imageFiles(paths, recursive); });
    std::vector<py::str> names;
    for (const std::string& file : files)
        names.push_back(text(file));
    return names;
}

// Built from the front end's own list, so Python code that filters by extension agrees with what
// image_files accepts.
py::tuple imageExtensions()
{
    py::tuple extensions(kestimage::imageExtensions().size());
    for (size_t i = 0; i < kestimage::imageExtensions().size(); ++i)
        extensions[i] = py::str(kestimage::imageExtensions()[i]);
    return extensions;
}

// First half of a round trip: the returned object holds the frame in the form the correction takes
// and goes back to restoreFromCorrection with the result.
ConvertedFrame convertForCorrection(const py::handle& frame, const std::string& form, const py::handle& name,
                                    const std::vector<std::string>& depthNames)
{
    const kestimage::Input input = formOf(form);
    // Encoded like a path, so a caller can pass the file's path as it is, or a plain word such as
    // the default "frame".
    const std::string shown = pathArgument(name);
    const Pixels pixels = kestpy::pixels(frame, anyImage("frame"));
    std::vector<int> depths;
    // An unknown depth name raises a ValueError that names the depths argument.
    for (const std::string& depth : depthNames)
        depths.push_back(depthNamed(depth, "depths"));
    ConvertedFrame converted;
    withoutGil(
        [&] { converted.converted = kestimage::convertForCorrection(pixels.mat, input, depths, shown); });
    // The matrix is passed by copy, not moved: converted.image must remain filled, since restoring
    // compares the result with it. Copying a cv::Mat copies only its header.
    converted.image = arrayOf(converted.converted.image);
    return converted;
}

// Second half of the round trip. The corrected array may be a different one from converted.image,
// as long as its dtype and shape match.
py::array restoreFromCorrection(const ConvertedFrame& converted, const py::handle& corrected)
{
    const cv::Mat& image = converted.converted.image;
    const Pixels result = pixels(corrected, anyImage("corrected"));
    // type() covers depth and channels together, so a float32 result for a uint8 image is refused
    // just like one of another size.
    if (result.mat.size() != image.size() || result.mat.type() != image.type())
        throw py::value_error("corrected (" + py::str(result.array.dtype()).cast<std::string>() + ", shape " +
                              shapeText(result.array) +
                              ") must have the dtype and shape of the converted image (" +
                              py::str(converted.image.dtype()).cast<std::string>() + ", shape " +
                              shapeText(converted.image) + ")");
    cv::Mat restored;
    withoutGil([&] { restored = kestimage::restoreFromCorrection(converted.converted, result.mat); });
    // Nothing to put back: the result is the corrected array itself.
    if (restored.data == result.mat.data)
        return result.array;
    // The restored pixels are in memory of their own here, and the new array takes them over.
    return arrayOf(std::move(restored));
}

// Returns the frame to measure and a scale. The scale is an output argument of the front end's
// call: it starts at 1 and is read only after the call is done.
py::tuple forGainMeasurement(const py::handle& colour, const py::handle& name)
{
    const std::string shown = pathArgument(name);
    const Pixels frame = pixels(colour, {"colour", {CV_8U, CV_16U}, {1, 3}});
    cv::Mat measured;
    double scale = 1;
    withoutGil([&] { measured = kestimage::forGainMeasurement(frame.mat, shown, scale); });
    return py::make_tuple(arrayOf(std::move(measured)), scale);
}

// pybind11 calls this with an exception thrown by a bound function. Types not caught here leave
// through the rethrow and go on to the next translator, so other errors keep their usual Python
// class.
void translateFileErrors(std::exception_ptr error)
{
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr. A null pointer must not
        // be rethrown, hence the test.
        if (error)
            std::rethrow_exception(error);
    } catch (const kestimage::FileExists& e) {
        // Handlers are tried from the top, so a FileExists becomes FileExistsError even if it is
        // an IoError as well. The tuple follows OSError's own order (number, message, file name),
        // which fills errno, strerror and filename.
        const py::object args = py::make_tuple(EEXIST, text(e.reason()), text(e.path()));
        PyErr_SetObject(PyExc_FileExistsError, args.ptr());
    } catch (const kestimage::IoError& e) {
        // The class is kestimage's own, in pure Python: an OSError whose
        // path and reason are attributes.
        try {
            // Imported when an error is raised, not when this module loads, so loading it does not
            // depend on that Python module.
            const py::object type = py::module_::import("kestimage._batch_files").attr("ImageFileError");
            // Path first, then reason: the reverse of the order used for FileExistsError above.
            const py::object args = py::make_tuple(text(e.path()), text(e.reason()));
            PyErr_SetObject(type.ptr(), args.ptr());
        } catch (py::error_already_set& failed) {
            // If the import or the construction fails, that Python error becomes the pending one,
            // so the caller still gets an exception.
            failed.restore();
        }
    }
}

} // namespace

void bindFiles(py::module_& module)
{
    // Registered as local, so it handles exceptions from this extension module only and leaves
    // other pybind11 modules in the process alone.
    py::register_local_exception_translator(&translateFileErrors);

    // No constructor is bound, so Python code gets such an object only from
    // convert_for_correction. Its properties are read-only.
    py::class_<ConvertedFrame>(module, "ConvertedFrame")
        .def_property_readonly("image", [](const ConvertedFrame& self) { return self.image; })
        .def_property_readonly("channels", [](const ConvertedFrame& self) { return self.converted.channels; })
        .def_property_readonly("scaled", [](const ConvertedFrame& self) { return self.converted.scaled; })
        .def(
            "note",
            [](const ConvertedFrame& self, const std::string& operation) {
                return kestimage::precisionNote(self.converted, operation);
            },
            py::arg("operation"),
            "What a frame scaled to 8 bits lost, for the run's warning; empty otherwise.")
        .def_property_readonly("range", [](const ConvertedFrame& self) {
            return py::make_tuple(self.converted.low, self.converted.high);
        });

    // A default-made ReadLimits supplies the keyword defaults, so a change of the C++ defaults
    // reaches read_image and read_pages without an edit here. They are fixed when the module is
    // loaded.
    const kestimage::ReadLimits limits;
    module.def("read_image", &readImage, py::arg("path"), py::arg("max_pixels") = limits.maxPixels,
               py::arg("max_side") = limits.maxSide, py::arg("max_file_size") = limits.maxFileBytes,
               py::arg("accept_damaged") = limits.acceptDamaged);
    module.def("read_pages", &readPages, py::arg("path"), py::arg("max_pixels") = limits.maxPixels,
               py::arg("max_side") = limits.maxSide, py::arg("max_file_size") = limits.maxFileBytes,
               py::arg("accept_damaged") = limits.acceptDamaged);
    module.def("write_pages", &writePages, py::arg("path"), py::arg("pages"), py::arg("force") = false,
               py::arg("metadata_from") = py::none());
    // The defaults 0 and -1 are the two values outside the normal ranges that writeImage lets
    // through, so they must change together with its checks.
    module.def("write_image", &writeImage, py::arg("path"), py::arg("image"), py::arg("force") = false,
               py::arg("metadata_from") = py::none(), py::arg("quality") = 0, py::arg("compression") = -1);
    module.def("read_gain_map", &readGainMap, py::arg("path"));
    // With estimate, brightness and dark all left at None, a plain map is saved; None for estimate
    // arrives in C++ as an empty optional.
    module.def("save_gain_map", &saveGainMap, py::arg("path"), py::arg("gain"), py::arg("made_by"),
               py::arg("sources"), py::arg("targets"), py::arg("force") = false,
               py::arg("estimate") = py::none(), py::arg("brightness") = py::none(),
               py::arg("dark") = py::none());
    module.def("image_files", &imageFiles, py::arg("inputs"), py::arg("recursive") = false);
    module.def("image_extensions", &imageExtensions);
    // With the default depths, uint8 is the only depth named to the conversion; a correction that
    // also works at other depths has to list them.
    module.def("convert_for_correction", &convertForCorrection, py::arg("frame"), py::arg("form"),
               py::arg("name") = "frame", py::arg("depths") = std::vector<std::string>{"uint8"});
    module.def("restore_from_correction", &restoreFromCorrection, py::arg("converted"), py::arg("corrected"));
    module.def("for_gain_measurement", &forGainMeasurement, py::arg("colour"), py::arg("name") = "frame");
}

} // namespace kestpy
