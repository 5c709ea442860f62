// What an image file is before it is decoded: its format by signature (only
// the formats the tool reads), the frame size its header claims, checked
// against the limits of the run, and the damage that decoders would pass
// over with a warning (cut JPEG scans, PNG chunks that fail their CRC, TIFF
// strips past the end of the file, TIFF compressions no decoder here reads).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kestimage {

// The resources one file may take. The defaults keep a frame and its
// corrections within a few gigabytes; each has a tool flag to raise it.
struct ReadLimits {
    std::int64_t maxPixels = std::int64_t(256) << 20;  // --max-pixels (256 MP)
    std::int64_t maxSide = 65535;                      // --max-side
    std::int64_t maxFileBytes = std::int64_t(1) << 30; // --max-file-size (1 GiB)
    std::int64_t maxJpegScans = 100;                   // progressive JPEGs hold about 10
    bool acceptDamaged = false;                        // --accept-damaged: decoder warnings pass
};

// The limits of reads that are given none: ReadLimits{} until a host sets
// them (once, before it reads).
ReadLimits readLimits();
void setReadLimits(const ReadLimits& limits);

// A frame as its header describes it.
struct ImageHeader {
    std::string format; // "PNG", "JPEG", ...
    std::int64_t width = 0;
    std::int64_t height = 0;
    int channels = 0;       // as stored (a palette counts 3)
    int bytesPerSample = 1; // 1, 2 or 4
    int pages = 1;          // frames in the file: a multi-page TIFF's pages, 1 elsewhere
    // Uncompressed formats: the bytes the claimed samples take and those the
    // file holds for them (a header alone must not make a frame's worth of
    // allocation); both 0 where the data is coded.
    std::int64_t neededBytes = 0;
    std::int64_t heldBytes = 0;
    // False for a JPEG whose coded data checkImage left to its decode.
    bool jpegDataChecked = true;
    std::int64_t frameBytes() const
    {
        return width * height * channels * bytesPerSample;
    }
};

// The header of the bytes of an image file, checked: throws IoError naming
// `name` for a format the tool does not read, a header that claims a frame
// beyond the limits ("too large: 30000 x 30000 claimed, limit 256 MP
// (--max-pixels)"), and (unless
// limits.acceptDamaged) damaged data. With jpegDataAtDecode a JPEG's coded
// data is not decoded here but left to decodeCheckedImage, which checks it as
// it makes the pixels (header.jpegDataChecked false).
ImageHeader checkImage(const std::vector<unsigned char>& bytes, const std::string& name,
                       const ReadLimits& limits, bool jpegDataAtDecode = false);

// The check of a JPEG's coded data that checkImage makes: every scan
// entropy-decoded, the decoder's first warning or error thrown as damage.
void checkJpegCodedData(const std::vector<unsigned char>& bytes, const std::string& name);

// A JPEG decoded with that check in the same pass, its pixels the same as
// OpenCV's decoder makes of it (turned by its orientation tag, BGR or grey).
// Throws IoError for damage, in checkJpegCodedData's words; empty for the
// files it leaves to OpenCV: more than 8 bits a sample, colour spaces other
// than YCbCr and grey, no Huffman tables, or segments before the scans that
// do not say plainly how OpenCV turns the frame.
cv::Mat decodeJpegChecked(const std::vector<unsigned char>& bytes, const std::string& name);

} // namespace kestimage
