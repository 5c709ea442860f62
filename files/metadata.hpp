// What an image file holds beside its pixels (colour profile, resolution,
// EXIF, XMP, description, text chunks), read from one file and written into
// another, so that a corrected frame keeps what its file said about it.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace kestimage {

// The size of a pixel, as the file gives it: samples per inch or per
// centimetre, or (Unit::None) only the pixels' aspect.
struct Resolution {
    enum class Unit { None, Inch, Centimetre };
    double x = 0;
    double y = 0;
    Unit unit = Unit::None;
    bool known() const
    {
        return x > 0 && y > 0;
    }
};

struct Metadata {
    std::vector<unsigned char> icc; // the ICC profile, as stored
    Resolution resolution;
    // The EXIF block as a JPEG's APP1 holds it after "Exif\0\0" (a TIFF
    // structure); the orientation tag set to upright where reading applied
    // it. A TIFF's own tags of structure (size, strips) are not part of it.
    std::vector<unsigned char> exif;
    std::string xmp;         // the XMP packet
    std::string description; // a TIFF's ImageDescription (OME-XML too), a JPEG's comment
    // A PNG's text chunks (tEXt, zTXt, iTXt) other than the XMP packet, in
    // their order: keyword and text (UTF-8).
    std::vector<std::pair<std::string, std::string>> text;
    // A JPEG's quality, estimated from its luminance quantisation table
    // (1 .. 100; 0 when not a JPEG or not known).
    int jpegQuality = 0;

    bool empty() const
    {
        return icc.empty() && !resolution.known() && exif.empty() && xmp.empty() && description.empty() &&
               text.empty();
    }
};

// The metadata of a file's bytes; `format` is checkImage's name of it
// ("JPEG", "PNG", "TIFF", ...), `orientationApplied` whether the decoder
// turned the pixels upright by the EXIF orientation (which is then reset).
// What cannot be parsed is left out: metadata never stops a frame.
Metadata readMetadata(const std::vector<unsigned char>& bytes, const std::string& format,
                      bool orientationApplied);

// The encoded file `bytes` (in the format of `extension`) with `metadata`
// put in; the kinds its format cannot carry are added to `dropped` ("ICC
// profile", "EXIF", ...), once each.
std::vector<unsigned char> withMetadata(const std::vector<unsigned char>& bytes, const std::string& extension,
                                        const Metadata& metadata, std::vector<std::string>& dropped);

// The quality 1 .. 100 whose IJG-scaled standard luminance table is nearest
// to `table` (64 values in zigzag order, as a DQT segment holds them).
int estimateJpegQuality(const std::vector<int>& table);

} // namespace kestimage
