// Reading, converting, listing and writing image files for the hosts.
#include "image_io.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp> // the flags and parameters: the calls go through codecs.hpp
#include <opencv2/imgproc.hpp>

#include "calibration/calibration.hpp"
#include "codecs.hpp"
#include "frame/frame.hpp"
#include "image_check.hpp"

namespace kestimage {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool formatHolds16Bits(const std::string& extension)
{
    const std::string e = lower(extension);
    return e == ".png" || e == ".tif" || e == ".tiff" || e == ".pgm" || e == ".ppm" || e == ".pnm" ||
           e == ".pxm" || e == ".jp2";
}

std::string errnoText()
{
    return std::strerror(errno);
}

// Float samples go to TIFF as float32 (workingDepth) and uncompressed:
// OpenCV's default for float TIFF is a lossy log-luminance coding.
std::vector<int> floatParameters(const cv::Mat& image)
{
    if (image.depth() == CV_32F || image.depth() == CV_64F)
        return {cv::IMWRITE_TIFF_COMPRESSION, 1};
    return {};
}

} // namespace

IoError::IoError(const std::string& path, const std::string& reason)
    : std::runtime_error(path.empty() ? reason : path + ": " + reason), path_(path), reason_(reason)
{
}

FileExists::FileExists(const std::string& path) : IoError(path, "exists: not overwritten") {}

std::string printable(const std::string& text)
{
    static const char* const kHex = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    const size_t size = text.size();
    for (size_t at = 0; at < size;) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        // The length of a well-formed sequence starting here (0: none).
        size_t length = 0;
        if (lead >= 0x20 && lead < 0x7F)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;
        bool valid = length > 0 && at + length <= size;
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[at + k]);
            unsigned char low = 0x80, high = 0xBF;
            // Overlong forms, surrogates and code points above U+10FFFF.
            if (k == 1 && lead == 0xE0)
                low = 0xA0;
            else if (k == 1 && lead == 0xED)
                high = 0x9F;
            else if (k == 1 && lead == 0xF0)
                low = 0x90;
            else if (k == 1 && lead == 0xF4)
                high = 0x8F;
            valid = next >= low && next <= high;
        }
        if (valid) {
            shown.append(text, at, length);
            at += length;
        } else {
            shown += "\\x";
            shown += kHex[lead >> 4];
            shown += kHex[lead & 15];
            ++at;
        }
    }
    return shown;
}

const std::vector<std::string>& imageExtensions()
{
    static const std::vector<std::string> extensions = {".png", ".jpg", ".jpeg", ".jpe", ".tif", ".tiff",
                                                        ".bmp", ".dib", ".webp", ".jp2", ".pbm", ".pgm",
                                                        ".ppm", ".pnm", ".sr",   ".ras", ".pxm"};
    return extensions;
}

bool isWritableFormat(const std::string& extension)
{
    try {
        return isImagePath("x" + extension) && codecs::haveWriter("x" + extension);
    } catch (const cv::Exception&) {
        return false;
    }
}

bool isImagePath(const std::string& path)
{
    const std::string extension = lower(fs::path(path).extension().string());
    const std::vector<std::string>& extensions = imageExtensions();
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

namespace {

template <class Iterator> std::vector<std::string> listImageFiles(const std::string& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    Iterator entries(folder, error);
    for (; !error && entries != Iterator(); entries.increment(error)) {
        // A link that leads nowhere is no image file, and no reason to give
        // up the folder: its own error stays apart from the listing's.
        std::error_code entryError;
        if (entries->is_regular_file(entryError) && isImagePath(entries->path().string()))
            found.push_back(entries->path().string());
    }
    if (error)
        throw IoError(folder, "cannot list the folder (" + error.message() + ")");
    // In the order of paths, part by part: a subfolder's files come right
    // after the subfolder's name.
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });
    return found;
}

} // namespace

std::vector<std::string> imageFilesIn(const std::string& folder, bool recursive)
{
    return recursive ? listImageFiles<fs::recursive_directory_iterator>(folder)
                     : listImageFiles<fs::directory_iterator>(folder);
}

std::vector<std::string> imageFiles(const std::vector<std::string>& inputs, bool recursive)
{
    std::vector<std::string> files;
    for (const std::string& input : inputs) {
        std::error_code error;
        if (!fs::is_directory(input, error)) {
            files.push_back(input);
            continue;
        }
        const std::vector<std::string> found = imageFilesIn(input, recursive);
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

cv::Mat decodeImage(const std::vector<unsigned char>& bytes, const std::string& name)
{
    return decodeImage(bytes, name, readLimits());
}

cv::Mat decodeImage(const std::vector<unsigned char>& bytes, const std::string& name,
                    const ReadLimits& limits)
{
    if (bytes.empty())
        throw IoError(name, "the file is empty");
    // Only the formats the tool names are decoded, each checked first: its
    // claimed size against the limits, before anything is allocated for it.
    // (OpenCV's DICOM reader, which aborts the program on some damaged
    // files, and its catch-all readers are never reached.)
    return decodeCheckedImage(bytes, name, checkImage(bytes, name, limits, true));
}

cv::Mat decodeCheckedImage(const std::vector<unsigned char>& bytes, const std::string& name,
                           const ImageHeader& header)
{
    if (header.pages > 1)
        throw IoError(name, "a TIFF of " + std::to_string(header.pages) +
                                " pages, where one frame is read (split the pages first)");
    const bool jpeg = header.format == "JPEG";
    // A JPEG's orientation tag is applied, as viewers do (its result is
    // written without one); a JPEG holds no alpha for IMREAD_UNCHANGED to keep.
    cv::Mat pixels;
    // A JPEG whose check was left to here is decoded once with it, where it
    // is of a kind that takes that.
    if (jpeg && !header.jpegDataChecked) {
        pixels = decodeJpegChecked(bytes, name);
        if (pixels.empty())
            checkJpegCodedData(bytes, name);
    }
    if (pixels.empty()) {
        try {
            pixels = codecs::decode(bytes,
                                    jpeg ? cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH : cv::IMREAD_UNCHANGED);
        } catch (const cv::Exception&) {
            pixels.release();
        }
    }
    if (pixels.empty())
        throw IoError(name, "not an image that can be read (a damaged or truncated " + header.format +
                                " file, or one this build of OpenCV does not read)");
    if (pixels.dims != 2 ||
        !kest::isValidSize(pixels.cols, pixels.rows, pixels.channels() * int(pixels.elemSize1())))
        throw IoError(name, std::to_string(pixels.cols) + " x " + std::to_string(pixels.rows) +
                                " is too large for the corrections (at most 2^31 bytes a frame)");
    return pixels;
}

cv::Mat decodeCheckedImage(const std::vector<unsigned char>& bytes, const std::string& name,
                           const ImageHeader& header, Metadata& metadata)
{
    cv::Mat pixels = decodeCheckedImage(bytes, name, header);
    // Only the JPEG decoder turns the pixels by the orientation tag.
    metadata = readMetadata(bytes, header.format, header.format == "JPEG");
    return pixels;
}

std::vector<unsigned char> readFileBytes(const std::string& path, const ReadLimits& limits)
{
    // Opened without blocking (a FIFO would wait for a writer) and checked
    // on the descriptor itself: only regular files are read, and no more
    // than the limit of their size.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            throw IoError(path, "no such file");
        throw IoError(path, "cannot be opened (" + errnoText() + ")");
    }
    struct stat info {
    };
    if (::fstat(fd, &info) != 0) {
        const std::string reason = errnoText();
        ::close(fd);
        throw IoError(path, "cannot be read (" + reason + ")");
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        const char* what = S_ISDIR(info.st_mode)                            ? "a folder"
                           : S_ISFIFO(info.st_mode)                         ? "a FIFO (named pipe)"
                           : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                           : S_ISSOCK(info.st_mode)                         ? "a socket"
                                                                            : "not a regular file";
        throw IoError(path, std::string("is ") + what + ", not an image file: only regular files are read");
    }
    if (info.st_size > limits.maxFileBytes) {
        ::close(fd);
        throw IoError(path, "too large: " + std::to_string(info.st_size) + " bytes, limit " +
                                std::to_string(limits.maxFileBytes) + " (--max-file-size)");
    }
    std::vector<unsigned char> bytes(size_t(info.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const std::string reason = errnoText();
            ::close(fd);
            throw IoError(path, "cannot be read (" + reason + ")");
        }
        if (n == 0)
            break; // shrank while read: what is there is decoded (and checked)
        got += size_t(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

cv::Mat readImage(const std::string& path)
{
    const ReadLimits limits = readLimits();
    return decodeImage(readFileBytes(path, limits), path, limits);
}

std::vector<unsigned char> encodeImage(const cv::Mat& image, const std::string& extension, std::string& note)
{
    std::vector<std::string> dropped;
    return encodeImage(image, extension, note, WriteOptions(), dropped);
}

namespace {

// The encoder's resolution tags for the metadata's resolution: it writes
// whole samples per unit, and withMetadata puts back the fraction.
std::vector<int> tiffResolutionParameters(const Metadata* metadata)
{
    if (metadata == nullptr || !metadata->resolution.known())
        return {};
    const Resolution& resolution = metadata->resolution;
    return {cv::IMWRITE_TIFF_RESUNIT,
            resolution.unit == Resolution::Unit::Inch         ? 2
            : resolution.unit == Resolution::Unit::Centimetre ? 3
                                                              : 1,
            cv::IMWRITE_TIFF_XDPI,
            int(std::lround(resolution.x)),
            cv::IMWRITE_TIFF_YDPI,
            int(std::lround(resolution.y))};
}

// Limits for reading back a file this front end wrote itself.
ReadLimits unlimited()
{
    return ReadLimits{std::int64_t(1) << 62, 1 << 30, std::int64_t(1) << 62};
}

} // namespace

std::vector<unsigned char> encodeImage(const cv::Mat& image, const std::string& extension, std::string& note,
                                       const WriteOptions& options, std::vector<std::string>& dropped)
{
    cv::Mat toWrite = image;
    // Floats would be cut to 0 and 1 (and signed samples at 0) by formats
    // that hold none: refused, not written so.
    const std::string e = lower(extension);
    if ((image.depth() == CV_32F || image.depth() == CV_64F || image.depth() == CV_8S ||
         image.depth() == CV_16S || image.depth() == CV_32S) &&
        !(e == ".tif" || e == ".tiff"))
        throw IoError("", std::string(image.depth() >= CV_32F ? "floating-point" : "signed") +
                              " samples cannot be written to a " + e +
                              " file without losing them: write a .tif");
    if (image.depth() == CV_16U && !formatHolds16Bits(extension)) {
        image.convertTo(toWrite, CV_8U, 1.0 / 257.0);
        note = "written at 8 bits: " + lower(extension) + " files hold no 16-bit samples";
    }
    std::vector<int> parameters;
    const Metadata* metadata = options.metadata;
    if (e == ".jpg" || e == ".jpeg" || e == ".jpe") {
        const int estimated = metadata && metadata->jpegQuality > 0 ? metadata->jpegQuality : 95;
        parameters = {cv::IMWRITE_JPEG_QUALITY, options.quality > 0 ? options.quality : estimated};
    } else if (e == ".png" && options.compression >= 0) {
        parameters = {cv::IMWRITE_PNG_COMPRESSION, options.compression};
    } else if (e == ".tif" || e == ".tiff") {
        parameters = tiffResolutionParameters(metadata);
    }
    std::vector<unsigned char> bytes;
    bool encoded = false;
    try {
        std::vector<int> all = parameters;
        const std::vector<int> floats = floatParameters(toWrite);
        all.insert(all.end(), floats.begin(), floats.end());
        encoded = codecs::encode(extension, workingDepth(toWrite), bytes, all);
    } catch (const cv::Exception& e) {
        throw IoError("", "cannot encode a " + extension + " file: " + e.err);
    }
    if (!encoded)
        throw IoError("", "cannot encode a " + extension + " file");
    if (metadata)
        bytes = withMetadata(bytes, extension, *metadata, dropped);
    return bytes;
}

namespace {

// Refuses before any work a file that Overwrite::Never would refuse anyway.
void refuseExisting(const std::string& path, Overwrite overwrite)
{
    struct stat existing {
    };
    if (overwrite == Overwrite::Never && ::lstat(path.c_str(), &existing) == 0)
        throw FileExists(path);
}

// The temporary file given the name `path`. Without replacing: a hard link
// fails where the name exists, so a file that appeared since the caller
// looked is never replaced; file systems without hard links get a check and a
// rename.
void moveIntoPlace(const std::string& temporary, const std::string& path, Overwrite overwrite)
{
    if (overwrite == Overwrite::Never) {
        if (::link(temporary.c_str(), path.c_str()) == 0) {
            ::unlink(temporary.c_str());
            return;
        }
        struct stat existing {
        };
        if (errno == EEXIST || ::lstat(path.c_str(), &existing) == 0) {
            ::unlink(temporary.c_str());
            throw FileExists(path);
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = errnoText();
        ::unlink(temporary.c_str());
        throw IoError(path, "cannot be written (" + reason + ")");
    }
}

// The temporary files being written, for removeTemporaryFiles() to find from
// a signal handler: fixed slots, each claimed (1) while its path is copied
// in and ready (2) once it can be unlinked. A write that finds no free slot
// is still done, only not removable on a second Ctrl-C.
struct TemporarySlot {
    std::atomic<int> state{0};
    char path[4096];
};
TemporarySlot temporarySlots[256];
// Set by removeTemporaryFiles(): a file made after it looked at the slots is
// removed by its writer, who then waits for the exit.
std::atomic<bool> closingTemporaries{false};
// Writers between the registration of a name and the look at the flag after
// making its file: removeTemporaryFiles() waits for them, so that every file
// made is either in a slot when it looks or removed by its writer.
std::atomic<int> makingTemporaries{0};

// A writer's turn in makingTemporaries, given back when its file is made and
// the flag looked at (or the making failed).
struct MakingTemporary {
    bool held = true;
    MakingTemporary()
    {
        makingTemporaries.fetch_add(1);
    }
    void release()
    {
        if (held)
            makingTemporaries.fetch_sub(1);
        held = false;
    }
    ~MakingTemporary()
    {
        release();
    }
    MakingTemporary(const MakingTemporary&) = delete;
    MakingTemporary& operator=(const MakingTemporary&) = delete;
};

// Waits, with its turn given back, for the exit that a second Ctrl-C is making.
[[noreturn]] void awaitExit(MakingTemporary& making)
{
    making.release();
    for (;;)
        ::pause();
}

int registerTemporary(const std::string& path)
{
    if (path.size() >= sizeof(TemporarySlot::path))
        return -1;
    for (int i = 0; i < int(std::size(temporarySlots)); ++i) {
        int expected = 0;
        if (temporarySlots[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(temporarySlots[i].path, path.c_str(), path.size() + 1);
            temporarySlots[i].state.store(2);
            return i;
        }
    }
    return -1;
}

void unregisterTemporary(int slot)
{
    if (slot >= 0)
        temporarySlots[slot].state.store(0);
}

// A temporary file in `path`'s folder holding `bytes`, with the permissions
// `path` will have; returns its name. Throws IoError (nothing left behind).
std::string writeTemporary(const std::string& path, const std::vector<unsigned char>& bytes,
                           Overwrite overwrite, int& slot)
{
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The name is registered before the file is made (as mkstemp would make
    // it, but in two steps), so that a second Ctrl-C finds every file made.
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random(std::random_device{}() ^ std::uint64_t(::getpid()) << 32 ^
                                        std::hash<std::thread::id>{}(std::this_thread::get_id()));
    const std::string stem = (folder / ("." + target.filename().string() + ".kestimage-")).string();
    std::string temporary;
    int fd = -1;
    MakingTemporary making;
    if (closingTemporaries.load())
        awaitExit(making);
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = stem;
        for (int k = 0; k < 6; ++k)
            temporary += kLetters[random() % (sizeof(kLetters) - 1)];
        slot = registerTemporary(temporary);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            unregisterTemporary(slot);
            if (error != EEXIST) {
                errno = error;
                break;
            }
        }
    }
    if (fd < 0)
        throw IoError(path, "cannot write in " + folder.string() + " (" + errnoText() + ")");
    if (closingTemporaries.load()) {
        ::unlink(temporary.c_str());
        awaitExit(making);
    }
    making.release();
    auto fail = [&](const std::string& what) {
        const std::string reason = errnoText();
        ::close(fd);
        ::unlink(temporary.c_str());
        unregisterTemporary(slot);
        throw IoError(path, what + " (" + reason + ")");
    };
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot be written");
        }
        written += size_t(n);
    }
    // The file is made private; give it the permissions an ordinary new
    // file gets, or those of the file it replaces.
    struct stat existing {
    };
    mode_t mode;
    if (overwrite == Overwrite::Replace && ::stat(path.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
        fail("cannot be written");
    if (::close(fd) != 0) {
        const std::string reason = errnoText();
        ::unlink(temporary.c_str());
        unregisterTemporary(slot);
        throw IoError(path, "cannot be written (" + reason + ")");
    }
    return temporary;
}

// The bytes written to path through a temporary file in its folder, renamed
// into place: no half-written file is ever left under that name.
void writeFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes,
                         Overwrite overwrite)
{
    int slot = -1;
    const std::string temporary = writeTemporary(path, bytes, overwrite, slot);
    try {
        moveIntoPlace(temporary, path, overwrite);
    } catch (...) {
        unregisterTemporary(slot);
        throw;
    }
    unregisterTemporary(slot);
}

} // namespace

void removeTemporaryFiles() noexcept
{
    closingTemporaries.store(true);
    // The writers making a file finish making it (or see the flag before they
    // start); every file then made is in a slot, or removed by its writer.
    // Two seconds at most, should one be stopped in the debugger.
    const timespec moment{0, 5 * 1000 * 1000};
    for (int waited = 0; makingTemporaries.load() > 0 && waited < 400; ++waited)
        ::nanosleep(&moment, nullptr);
    for (TemporarySlot& slot : temporarySlots)
        if (slot.state.load() == 2)
            ::unlink(slot.path);
}

void writeFilesTogether(const std::vector<std::pair<std::string, std::vector<unsigned char>>>& files,
                        Overwrite overwrite)
{
    for (const auto& file : files)
        refuseExisting(file.first, overwrite);
    std::vector<std::string> temporaries;
    std::vector<int> slots;
    auto forget = [&](size_t from) {
        for (size_t i = from; i < temporaries.size(); ++i) {
            ::unlink(temporaries[i].c_str());
            unregisterTemporary(slots[i]);
        }
    };
    try {
        for (const auto& [path, bytes] : files) {
            int slot = -1;
            temporaries.push_back(writeTemporary(path, bytes, overwrite, slot));
            slots.push_back(slot);
        }
    } catch (...) {
        forget(0);
        throw;
    }
    // Every file is whole on disk before the first takes its name; one that
    // cannot be renamed takes back those renamed before it.
    for (size_t i = 0; i < files.size(); ++i) {
        try {
            moveIntoPlace(temporaries[i], files[i].first, overwrite);
        } catch (...) {
            unregisterTemporary(slots[i]);
            forget(i + 1);
            for (size_t k = 0; k < i; ++k)
                ::unlink(files[k].first.c_str());
            throw;
        }
        unregisterTemporary(slots[i]);
    }
}

std::string writeImage(const std::string& path, const cv::Mat& image, Overwrite overwrite)
{
    std::vector<std::string> dropped;
    return writeImage(path, image, overwrite, WriteOptions(), dropped);
}

std::string writeImage(const std::string& path, const cv::Mat& image, Overwrite overwrite,
                       const WriteOptions& options, std::vector<std::string>& dropped)
{
    refuseExisting(path, overwrite);
    std::string note;
    std::vector<unsigned char> bytes;
    try {
        bytes = encodeImage(image, fs::path(path).extension().string(), note, options, dropped);
    } catch (const IoError& e) {
        throw IoError(path, e.reason());
    }
    writeFileAtomically(path, bytes, overwrite);
    return note;
}

std::vector<cv::Mat> readPages(const std::string& path, const ImageHeader& header, const ReadLimits& limits)
{
    std::vector<cv::Mat> pages;
    bool read = false;
    try {
        read = codecs::readPages(path, pages, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        read = false;
    }
    if (!read || int(pages.size()) != header.pages)
        throw IoError(path, "not every page of a TIFF of " + std::to_string(header.pages) +
                                " pages can be read (a damaged file?)");
    for (size_t k = 0; k < pages.size(); ++k) {
        const cv::Mat& page = pages[k];
        const std::string which = "page " + std::to_string(k + 1) + " of " + std::to_string(pages.size());
        if (page.dims != 2 || page.cols > limits.maxSide || page.rows > limits.maxSide ||
            std::int64_t(page.cols) * page.rows > limits.maxPixels ||
            !kest::isValidSize(page.cols, page.rows, page.channels() * int(page.elemSize1())))
            throw IoError(path, which + " is " + std::to_string(page.cols) + " x " +
                                    std::to_string(page.rows) +
                                    ", beyond the limits of a frame (--max-pixels, --max-side)");
    }
    return pages;
}

void writePages(const std::string& path, const std::vector<cv::Mat>& pages, Overwrite overwrite)
{
    std::vector<std::string> dropped;
    writePages(path, pages, overwrite, nullptr, dropped);
}

void writePages(const std::string& path, const std::vector<cv::Mat>& pages, Overwrite overwrite,
                const Metadata* metadata, std::vector<std::string>& dropped)
{
    const std::string extension = lower(fs::path(path).extension().string());
    if (extension != ".tif" && extension != ".tiff")
        throw IoError(path, "a " + extension + " file holds one frame, not " + std::to_string(pages.size()) +
                                " pages: write a .tif");
    refuseExisting(path, overwrite);
    std::vector<cv::Mat> stored;
    bool floats = false;
    for (const cv::Mat& page : pages) {
        stored.push_back(workingDepth(page));
        floats = floats || page.depth() == CV_32F || page.depth() == CV_64F;
    }
    // OpenCV writes pages to files only: to a private one beside the output,
    // whose bytes then go into place as every write's do.
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string scratch = (folder / ("." + target.filename().string() + ".pages-XXXXXX.tif")).string();
    const int fd = ::mkstemps(scratch.data(), 4);
    if (fd < 0)
        throw IoError(path, "cannot write in " + folder.string() + " (" + errnoText() + ")");
    ::close(fd);
    const int slot = registerTemporary(scratch);
    std::vector<unsigned char> bytes;
    bool written = false;
    try {
        std::vector<int> parameters = tiffResolutionParameters(metadata);
        if (floats)
            parameters.insert(parameters.end(), {cv::IMWRITE_TIFF_COMPRESSION, 1});
        written = codecs::writePages(scratch, stored, parameters);
        if (written)
            bytes = readFileBytes(scratch, unlimited());
    } catch (const std::exception&) {
        written = false;
    }
    ::unlink(scratch.c_str());
    unregisterTemporary(slot);
    if (!written)
        throw IoError(path, "cannot encode a TIFF of " + std::to_string(pages.size()) + " pages");
    if (metadata != nullptr) {
        // The metadata go into the first page's directory (the resolution
        // into every page's); a file whose pages did not all come through
        // is written without them.
        std::vector<std::string> lost;
        std::vector<unsigned char> with = withMetadata(bytes, ".tif", *metadata, lost);
        bool whole = false;
        try {
            whole = checkImage(with, path, unlimited()).pages == int(pages.size());
        } catch (const IoError&) {
            whole = false;
        }
        if (whole)
            bytes = std::move(with);
        else
            lost = {"all metadata (could not be written into the file)"};
        for (const std::string& kind : lost)
            if (std::find(dropped.begin(), dropped.end(), kind) == dropped.end())
                dropped.push_back(kind);
    }
    writeFileAtomically(path, bytes, overwrite);
}

void writeTextFile(const std::string& path, const std::string& text, Overwrite overwrite)
{
    refuseExisting(path, overwrite);
    writeFileAtomically(path, std::vector<unsigned char>(text.begin(), text.end()), overwrite);
}

std::vector<unsigned char> encodeGainMapImage(const cv::Mat& gain, const std::string& path)
{
    CV_Assert(gain.depth() == CV_32F && (gain.channels() == 1 || gain.channels() == 3));
    // Uncompressed: OpenCV's default for float colour TIFF is a lossy
    // log-luminance coding, and a map must read back bit for bit.
    const std::vector<int> parameters = {cv::IMWRITE_TIFF_COMPRESSION, 1};
    std::vector<unsigned char> bytes;
    bool encoded = false;
    try {
        encoded = codecs::encode(".tiff", gain, bytes, parameters);
    } catch (const cv::Exception& e) {
        throw IoError(path, "cannot encode the gain map (" + e.err + ")");
    }
    if (!encoded)
        throw IoError(path, "cannot encode the gain map");
    return bytes;
}

void writeGainMapImage(const std::string& path, const cv::Mat& gain, Overwrite overwrite)
{
    refuseExisting(path, overwrite);
    writeFileAtomically(path, encodeGainMapImage(gain, path), overwrite);
}

cv::Mat readGainMapImage(const std::string& path)
{
    const cv::Mat gain = readImage(path);
    if (gain.depth() != CV_32F || (gain.channels() != 1 && gain.channels() != 3))
        throw IoError(path,
                      "not a gain map: it holds " + std::to_string(gain.channels()) + " channels of " +
                          (gain.depth() == CV_32F ? std::string("32-bit floats")
                                                  : std::to_string(gain.elemSize1() * 8) + "-bit samples") +
                          ", a map holds 32-bit floats in 1 or 3 channels");
    return gain;
}

const char* sampleName(int depth)
{
    switch (depth) {
    case CV_8U: return "uint8";
    case CV_8S: return "int8";
    case CV_16U: return "uint16";
    case CV_16S: return "int16";
    case CV_32S: return "int32";
    case CV_32F: return "float32";
    case CV_64F: return "float64";
    default: return "?";
    }
}

cv::Mat workingDepth(const cv::Mat& pixels)
{
    if (pixels.depth() != CV_64F)
        return pixels;
    cv::Mat single;
    pixels.convertTo(single, CV_32F);
    return single;
}

Converted convertForCorrection(const cv::Mat& file, const kest::Operation& operation, const std::string& name)
{
    return convertForCorrection(file, operation.input, operation.depths, name);
}

Converted convertForCorrection(const cv::Mat& file, Input input, const std::vector<int>& depths,
                               const std::string& name)
{
    const cv::Mat pixels = workingDepth(file);
    Converted converted;
    converted.depth = pixels.depth();
    if (input == Input::AsRead) {
        converted.channels = pixels.channels();
        converted.copied = pixels.data == file.data;
        converted.image = converted.copied ? pixels.clone() : pixels;
        return converted;
    }
    if (pixels.depth() != CV_8U && pixels.depth() != CV_16U && pixels.depth() != CV_32F)
        throw IoError(name, std::to_string(pixels.elemSize1() * 8) +
                                "-bit signed samples are not taken: 8- or 16-bit or float frames only");
    const int channels = pixels.channels();
    if (channels > 4)
        throw IoError(name, std::to_string(channels) + " channels are not taken: grey, colour, with or "
                                                       "without alpha only");
    const bool hasAlpha = channels == 2 || channels == 4;
    converted.channels = hasAlpha ? channels - 1 : channels;
    const bool kept = std::find(depths.begin(), depths.end(), pixels.depth()) != depths.end();
    // The full scale of an alpha channel that goes to 8 bits with the colour.
    const double alphaScale = pixels.depth() == CV_16U ? 257.0 : pixels.depth() == CV_32F ? 1.0 / 255.0 : 1.0;

    std::vector<cv::Mat> planes;
    cv::Mat alpha, image;
    if (hasAlpha) {
        cv::split(pixels, planes);
        alpha = planes.back();
        planes.pop_back();
        cv::merge(planes, image);
    } else {
        // The colour as read: copied at the end unless a conversion below
        // makes a frame of its own.
        image = pixels;
    }
    if (!kept && pixels.depth() != CV_8U) {
        // The range of the colour samples only: alpha has its own meaning.
        double low = 0, high = 0;
        cv::minMaxLoc(image.reshape(1), &low, &high);
        // Float frames hold 0 .. 1 by convention: that range at least, so
        // that such a frame reaches the correction as its 8-bit twin would.
        if (pixels.depth() == CV_32F) {
            low = std::min(low, 0.0);
            high = std::max(high, 1.0);
        }
        if (high <= low)
            high = low + 1;
        converted.low = low;
        converted.high = high;
        converted.scaled = true;
        image.convertTo(image, CV_8U, 255.0 / (high - low), -low * 255.0 / (high - low));
    }
    if (input == Input::Colour && converted.channels == 1)
        cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
    if (hasAlpha && input == Input::Pixels) {
        // The correction takes the alpha channel with the others, at the
        // colour's depth: by its full scale where the colour is scaled.
        converted.alphaInImage = true;
        if (converted.scaled)
            alpha.convertTo(alpha, CV_8U, 1.0 / alphaScale);
        planes.clear();
        cv::split(image, planes);
        planes.push_back(alpha);
        cv::merge(planes, image);
    } else {
        converted.alpha = alpha;
    }
    // The correction works in place: never on the file's own pixels.
    converted.copied = image.data == file.data;
    converted.image = converted.copied ? image.clone() : image;
    return converted;
}

std::string precisionNote(const Converted& converted, const std::string& operation)
{
    if (!converted.scaled)
        return "";
    const std::string frames = converted.depth == CV_16U ? "16-bit" : "float";
    const std::string range = converted.depth == CV_16U
                                  ? "by each frame's own range (darkest to brightest sample)"
                                  : "from 0 .. 1 (or a frame's wider range)";
    return frames + " frames go through " + operation + ", an 8-bit correction, scaled " + range +
           " to 8 bits: precision reduced to 256 levels, the result put back at the frame's depth";
}

cv::Mat forGainMeasurement(const cv::Mat& colour, const std::string& name, double& scale)
{
    const cv::Mat measured = kest::gainMeasurementView(colour, scale);
    if (measured.empty())
        throw IoError(name, "a black frame, with no illumination to measure");
    return measured;
}

cv::Mat restoreFromCorrection(const Converted& converted, const cv::Mat& corrected)
{
    if (!converted.scaled && converted.alpha.empty() &&
        (converted.channels == corrected.channels() || converted.alphaInImage))
        return corrected;
    std::vector<cv::Mat> planes;
    cv::split(corrected, planes);
    cv::Mat alpha = converted.alpha;
    if (converted.alphaInImage) {
        alpha = planes.back();
        planes.pop_back();
        if (converted.scaled)
            alpha.convertTo(alpha, converted.depth, converted.depth == CV_16U ? 257.0 : 1.0 / 255.0);
    }
    cv::Mat image;
    cv::merge(planes, image);
    if (converted.channels == 1 && image.channels() == 3)
        cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
    if (converted.scaled)
        image.convertTo(image, converted.depth, (converted.high - converted.low) / 255.0, converted.low);
    if (!alpha.empty()) {
        planes.clear();
        cv::split(image, planes);
        planes.push_back(alpha);
        cv::merge(planes, image);
    }
    return image;
}

} // namespace kestimage
