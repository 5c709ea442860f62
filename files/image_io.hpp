// Image files for the hosts (the kestimage tool and the Python module):
// reading and decoding with their checks, conversion to and from the form a
// correction takes, which files of a folder are images, and writing through a
// temporary file renamed into place. The only code of the project that
// touches image files.
#pragma once
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "image_check.hpp"
#include "input_form.hpp"
#include "metadata.hpp"

namespace kestimage {

// A file that could not be read or written, in plain words that name it:
// what() is "PATH: REASON" (REASON alone when no file is concerned), and the
// two parts are kept apart for hosts that report them apart.
class IoError : public std::runtime_error
{
public:
    IoError(const std::string& path, const std::string& reason);
    const std::string& path() const noexcept
    {
        return path_;
    }
    const std::string& reason() const noexcept
    {
        return reason_;
    }

private:
    std::string path_;
    std::string reason_;
};

// A file that a write would replace but was told not to.
class FileExists : public IoError
{
public:
    explicit FileExists(const std::string& path);
};

// Whether a write may replace a file of the same name.
enum class Overwrite {
    Replace, // an existing file is replaced (its permissions kept)
    Never,   // FileExists is thrown instead, even for a file that appears while writing
};

// A file name (or any text that holds one) as it can be shown and written
// to JSON: valid UTF-8 kept, every byte that is not part of it, and control
// characters, written as \xNN (the bytes of a name are the system's, not
// always UTF-8).
std::string printable(const std::string& text);

// The extensions of the image formats read (".png", lower case).
const std::vector<std::string>& imageExtensions();

// Whether images can be written in the format of `extension` (".png").
bool isWritableFormat(const std::string& extension);

// Whether the path's extension is one of imageExtensions() (case ignored);
// used to pick the image files of a folder.
bool isImagePath(const std::string& path);

// The image files of a folder: regular files (or links to them) with an image
// extension, sorted by path; with `recursive`, those of its subfolders too.
// Throws IoError when the folder cannot be listed.
std::vector<std::string> imageFilesIn(const std::string& folder, bool recursive);

// The files of a batch's inputs: a file as it is given (even one that does
// not exist, for its reader to name), a folder's imageFilesIn. Throws IoError.
std::vector<std::string> imageFiles(const std::vector<std::string>& inputs, bool recursive);

// The pixels of an image file held in memory, as the file stores them (depth,
// channels, alpha); `name` is the file for the messages. A JPEG's orientation
// tag is applied. Throws IoError for bytes that are no image, a truncated one,
// a format the tool does not read, or one too large (checkImage at
// readLimits()).
cv::Mat decodeImage(const std::vector<unsigned char>& bytes, const std::string& name);
// decodeImage with limits of its own (checkImage's): a format the tool does
// not read and a claimed size beyond them are refused before decoding, and
// (unless limits.acceptDamaged) damaged data before the frame is returned
// (a JPEG's coded data as it is decoded, where decodeJpegChecked takes it).
cv::Mat decodeImage(const std::vector<unsigned char>& bytes, const std::string& name,
                    const ReadLimits& limits);
// The pixels of bytes that checkImage passed with `header`, decoded; a JPEG
// whose coded data checkImage left to the decode (header.jpegDataChecked
// false) is checked here, in the same words.
cv::Mat decodeCheckedImage(const std::vector<unsigned char>& bytes, const std::string& name,
                           const ImageHeader& header);
// The bytes of a regular file of at most limits.maxFileBytes; FIFOs, devices
// and folders are refused by what they are, without blocking. Throws IoError.
std::vector<unsigned char> readFileBytes(const std::string& path, const ReadLimits& limits);
// decodeImage of a file's contents, at readLimits().
cv::Mat readImage(const std::string& path);

// The image encoded in the format of `extension` (".png"). A 16-bit image
// goes to formats that cannot hold 16 bits as 8 bits (v / 257, rounded), and
// `note` then says so; float32 and float64 samples go to TIFF only, as
// uncompressed float32. Throws IoError when OpenCV cannot encode it.
std::vector<unsigned char> encodeImage(const cv::Mat& image, const std::string& extension, std::string& note);
// How an image is written beside its pixels.
struct WriteOptions {
    // Put into the file where its format holds it (nothing when null).
    const Metadata* metadata = nullptr;
    int quality = 0;      // JPEG, 1 .. 100; 0: the metadata's estimate of the input's, else 95
    int compression = -1; // PNG's zlib level, 0 .. 9; -1: OpenCV's default
};
// encodeImage with the metadata and settings of `options`; the kinds of
// metadata the format cannot hold are added to `dropped`.
std::vector<unsigned char> encodeImage(const cv::Mat& image, const std::string& extension, std::string& note,
                                       const WriteOptions& options, std::vector<std::string>& dropped);
// The pixels of a checked file and its metadata, read beside them (the
// orientation reset where the decoder applied it).
cv::Mat decodeCheckedImage(const std::vector<unsigned char>& bytes, const std::string& name,
                           const ImageHeader& header, Metadata& metadata);

// The image written to `path` in the format of its extension: encoded, written
// to a temporary file in the same folder and renamed to `path`, so that no
// half-written file is ever left under that name. An existing file's
// permissions are kept. Throws IoError (FileExists). Returns encodeImage's
// note.
std::string writeImage(const std::string& path, const cv::Mat& image,
                       Overwrite overwrite = Overwrite::Replace);
// writeImage with the metadata and settings of `options` (encodeImage's).
std::string writeImage(const std::string& path, const cv::Mat& image, Overwrite overwrite,
                       const WriteOptions& options, std::vector<std::string>& dropped);

// The pages of a multi-page TIFF at `path` (header.pages of them, as
// checkImage found), each as decodeImage gives a frame. Throws IoError for a
// page that cannot be read or is beyond the limits.
std::vector<cv::Mat> readPages(const std::string& path, const ImageHeader& header, const ReadLimits& limits);
// Pages written to `path` as one multi-page TIFF, like writeImage writes an
// image (float pages uncompressed, 16-bit ones kept). Throws IoError
// (FileExists), also for a format that holds one frame only.
void writePages(const std::string& path, const std::vector<cv::Mat>& pages,
                Overwrite overwrite = Overwrite::Replace);
// writePages with `metadata` (readMetadata's of the input) put into the
// first page, its resolution into every page; the kinds a TIFF cannot hold
// are added to `dropped`.
void writePages(const std::string& path, const std::vector<cv::Mat>& pages, Overwrite overwrite,
                const Metadata* metadata, std::vector<std::string>& dropped);

// Text written to `path` like writeImage writes an image. Throws IoError.
void writeTextFile(const std::string& path, const std::string& text,
                   Overwrite overwrite = Overwrite::Replace);

// A gain map (32-bit floats, 1 or 3 channels) written to `path` as an
// uncompressed float TIFF, like writeImage, so that it reads back bit for bit.
// Throws IoError.
void writeGainMapImage(const std::string& path, const cv::Mat& gain,
                       Overwrite overwrite = Overwrite::Replace);
// The bytes of writeGainMapImage's file; `path` names it in errors.
std::vector<unsigned char> encodeGainMapImage(const cv::Mat& gain, const std::string& path);

// Files written as one unit: each first to a temporary file in its folder,
// then renamed into place one after the other; when one cannot be written or
// renamed, none of them is left (those already renamed are removed again).
// Throws IoError (FileExists).
void writeFilesTogether(const std::vector<std::pair<std::string, std::vector<unsigned char>>>& files,
                        Overwrite overwrite = Overwrite::Replace);

// Removes the temporary files of the writes in progress; safe to call from a
// signal handler (the second Ctrl-C of a batch, before it exits).
void removeTemporaryFiles() noexcept;

// The gain map of a float TIFF, as stored. Throws IoError for a file that is
// no image, a truncated one, or one that holds no 32-bit floats in 1 or 3
// channels.
cv::Mat readGainMapImage(const std::string& path);

// A frame in the form a correction takes, and what it takes to put the result
// back into the file's form.
struct Converted {
    cv::Mat image;             // what the correction works on
    cv::Mat alpha;             // the alpha channel set aside (empty if none)
    int channels = 0;          // colour channels of the file: 1 or 3
    int depth = CV_8U;         // depth of the file (float64 files: CV_32F, as they are written)
    double low = 0;            // frames scaled to 8 bits: the range mapped onto 0 .. 255
    double high = 255;         //
    bool scaled = false;       // a 16-bit or float frame scaled to 8 bits: precision reduced
    bool alphaInImage = false; // Input::Pixels: alpha is the image's last channel
    bool copied = false;       // image is a copy of the file's pixels, sample for sample
};
// The sample type of a depth as numpy names it ("uint16"), which the
// records and the package's messages use.
const char* sampleName(int depth);
// The pixels of a file at the depth the hosts work and write at: float64
// samples as float32 (rounded to nearest), every other depth as it is.
cv::Mat workingDepth(const cv::Mat& pixels);
// The file's pixels in the form `input` asks for, at their own depth when it
// is one of `depths` (the operation's: 8-bit, 16-bit, float32). Grey frames
// become colour for Input::Colour; alpha is set aside (Colour, Planes).
// A 16-bit or float frame of a depth that is not taken is scaled from its
// actual range [min, max] of the colour samples to 0 .. 255 (`scaled`; for
// floats the range holds 0 .. 1 at least, their conventional scale), and
// its alpha, for Input::Pixels, by its full scale (65535, or 1 for floats).
// Input::AsRead takes every depth as it is. Throws IoError for what the form
// cannot take (signed samples, five channels).
Converted convertForCorrection(const cv::Mat& pixels, Input input, const std::vector<int>& depths,
                               const std::string& name);
// convertForCorrection in the operation's form, at its depths.
Converted convertForCorrection(const cv::Mat& pixels, const kest::Operation& operation,
                               const std::string& name);
// The note of a run in which `converted` lost precision: 16-bit or float
// frames through an 8-bit-only correction (`operation`, as people write it).
std::string precisionNote(const Converted& converted, const std::string& operation);
// The colour channels of a frame (1 or 3, 8 or 16 bits) as the 8-bit colour
// frame a gain map is measured on: 16-bit samples scaled by the bits the frame
// uses (v x 255 / (2^k - 1), the smallest such full scale at or above its
// brightest sample), which keeps the ratios between samples that gains are
// made of (the darkest-to-brightest stretch of convertForCorrection adds an
// offset that bends them); grey expanded to colour. `scale` receives
// the factor from the frame's units to the 8-bit ones. Throws IoError for a
// black frame, which has no illumination to measure.
cv::Mat forGainMeasurement(const cv::Mat& colour, const std::string& name, double& scale);
// The corrected image back in the file's form: grey again where the file was
// grey, the alpha channel put back, a scaled frame back at its own depth.
cv::Mat restoreFromCorrection(const Converted& converted, const cv::Mat& corrected);

} // namespace kestimage
