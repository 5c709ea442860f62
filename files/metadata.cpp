// Metadata read from and written into image files. JPEG segments and PNG
// chunks are read and written here (they are simple and Exiv2 knows neither
// the JFIF density nor PNG's pHYs); a TIFF's tags, which live among its
// image structure, and WebP's chunks go through Exiv2.
#include "metadata.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <exiv2/exiv2.hpp>
#include <zlib.h>

namespace kestimage {

namespace {

using Bytes = std::vector<unsigned char>;

// The caller makes sure that two bytes are readable at `p`. The high byte comes first: 0x01 0x2C
// gives 1 x 256 + 44 = 300.
unsigned be16(const unsigned char* p)
{
    return unsigned(p[0]) << 8 | p[1];
}

// Each byte is widened to 32 unsigned bits before its shift: left as an int, a first byte of 0x80
// or more would be shifted into the sign bit. The caller makes sure that four bytes are readable.
std::uint32_t be32(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void putBe16(Bytes& out, unsigned v)
{
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// The shifts run 24, 16, 8, 0, so the highest byte goes out first, the order in which be32 reads
// it back.
void putBe32(Bytes& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

// The prefix length is passed in because the prefixes hold NUL bytes ("Exif\0\0"), at which a C
// string would end early. The size is compared first, so std::equal does not read past a short
// segment.
bool startsWith(const unsigned char* p, size_t size, const char* prefix, size_t length)
{
    return size >= length && std::equal(prefix, prefix + length, p);
}

// zlib data inflated; empty when it is damaged or grows past `limit`.
Bytes inflated(const unsigned char* data, size_t size, size_t limit = size_t(64) << 20)
{
    Bytes out;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return out;
    // zlib declares the input pointer without const unless told otherwise; inflate reads the input
    // and does not change it.
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(size);
    unsigned char buffer[16384];
    int status = Z_OK;
    // Z_OK means that there is more to do, with a fresh 16 KiB buffer each round. Input that stops
    // before the end of its stream leaves the loop with Z_BUF_ERROR, as no progress is possible,
    // and so counts as damaged below.
    while (status == Z_OK) {
        stream.next_out = buffer;
        stream.avail_out = sizeof(buffer);
        status = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof(buffer) - stream.avail_out));
        // The size is checked after each buffer, so a small chunk that expands enormously is given
        // up at most 16 KiB past the limit (64 MiB by default) instead of filling the memory.
        if (out.size() > limit || (status == Z_BUF_ERROR && stream.avail_in == 0))
            status = Z_DATA_ERROR;
    }
    inflateEnd(&stream);
    // Half a profile or half a text is of no use to the callers, so what was unpacked before the
    // error is thrown away too.
    if (status != Z_STREAM_END)
        out.clear();
    return out;
}

// The zlib stream of the data at the strongest level, or nothing when zlib fails. compressBound
// gives the worst-case size, so one call has room enough; `length` goes in as that room and comes
// back as the bytes used, to which the buffer is then cut.
Bytes deflated(const unsigned char* data, size_t size)
{
    uLongf length = compressBound(static_cast<uLong>(size));
    Bytes out(length);
    if (compress2(out.data(), &length, data, static_cast<uLong>(size), 9) != Z_OK)
        return {};
    out.resize(length);
    return out;
}

// Latin-1 codes are the first 256 Unicode code points, so a byte from 0x80 up becomes exactly two
// UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. The loop variable is unsigned
// because a signed char would be negative there and pass the test for ASCII.
std::string latin1ToUtf8(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The EXIF block's orientation tag (in its first directory) set to 1.
void resetOrientation(Bytes& exif)
{
    // The block must begin at its TIFF header: byte order mark, then at offset 4 the position of
    // the first directory. That is why readJpeg strips the "Exif" prefix. A block that is too
    // short or has another mark is left as it is.
    if (exif.size() < 8)
        return;
    const bool little = exif[0] == 'I' && exif[1] == 'I';
    if (!little && !(exif[0] == 'M' && exif[1] == 'M'))
        return;
    auto read16 = [&](size_t at) -> unsigned {
        return little ? unsigned(exif[at]) | unsigned(exif[at + 1]) << 8 : be16(&exif[at]);
    };
    auto read32 = [&](size_t at) -> std::uint32_t {
        return little ? std::uint32_t(read16(at)) | std::uint32_t(read16(at + 2)) << 16 : be32(&exif[at]);
    };
    const std::uint32_t ifd = read32(4);
    if (size_t(ifd) + 2 > exif.size())
        return;
    const unsigned entries = read16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        // A directory is a 2-byte count followed by 12-byte entries: tag, type, count, value. With
        // the directory at 8, the first entry lies at 10 and the second at 22. The sums are made
        // in size_t so that a huge offset cannot wrap round and pass the bounds checks.
        const size_t at = size_t(ifd) + 2 + 12 * size_t(i);
        if (at + 12 > exif.size())
            return;
        // Type 3 with a count of 1 is a single 16-bit number, which is held in the first two bytes
        // of the value field itself. It can be overwritten in place, 01 00 or 00 01 by byte order,
        // without moving any offset in the block.
        if (read16(at) == 0x0112 && read16(at + 2) == 3 && read32(at + 4) == 1) {
            exif[at + 8] = little ? 1 : 0;
            exif[at + 9] = little ? 0 : 1;
        }
    }
}

// The IJG library's standard luminance table, in natural (row) order, and
// the position in it of each zigzag index.
constexpr int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// A JPEG stores its table in zigzag order, so entry k of a table read from a file is compared with
// kLuminance[kNaturalOrder[k]]. Entry 2, for instance, belongs to position 8, the start of the
// second row, where the standard value is 12.
constexpr int kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Walks the marker segments from behind the two-byte start marker up to the coded pixels. A
// segment whose length does not fit the file ends the walk, and what was found before it is kept.
// For kinds held in one segment, a later segment replaces an earlier one.
void readJpeg(const Bytes& bytes, Metadata& metadata)
{
    std::map<int, Bytes> iccChunks;
    std::vector<int> luminance;
    size_t at = 2;
    const size_t n = bytes.size();
    while (at + 4 <= n && bytes[at] == 0xFF) {
        const unsigned char marker = bytes[at + 1];
        // A marker may be preceded by extra 0xFF fill bytes; moving on by one byte finds the real
        // marker code.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        // These markers stand alone, with no length field; reading one would take the following
        // marker for a length.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        // After the start of scan comes entropy-coded data, which cannot be stepped over by
        // segment lengths.
        if (marker == 0xDA || marker == 0xD9)
            break;
        // The length counts its own two bytes but not the marker's two. The payload is therefore
        // length - 2 bytes, and the next marker lies at `at` + 2 + length.
        const size_t length = be16(&bytes[at + 2]);
        if (length < 2 || at + 2 + length > n)
            break;
        const unsigned char* p = &bytes[at + 4];
        const size_t size = length - 2;
        if (marker == 0xE0 && startsWith(p, size, "JFIF\0", 5) && size >= 12) {
            // The payload holds the name (5 bytes), the version (2), the unit (1) and the two
            // densities, which makes the 12 bytes asked for above. With unit 0 the densities give
            // only the shape of a pixel: 1:1 says nothing and is skipped, while 2:1 is kept
            // without setting a unit.
            const unsigned x = be16(p + 8), y = be16(p + 10);
            if (p[7] == 1 || p[7] == 2) {
                metadata.resolution.unit = p[7] == 1 ? Resolution::Unit::Inch : Resolution::Unit::Centimetre;
                metadata.resolution.x = x;
                metadata.resolution.y = y;
            } else if (x > 0 && y > 0 && x != y) {
                metadata.resolution.x = x;
                metadata.resolution.y = y;
            }
        } else if (marker == 0xE1 && startsWith(p, size, "Exif\0\0", 6)) {
            metadata.exif.assign(p + 6, p + size);
        } else if (marker == 0xE1 && startsWith(p, size, "http://ns.adobe.com/xap/1.0/\0", 29)) {
            metadata.xmp.assign(reinterpret_cast<const char*>(p) + 29, size - 29);
        } else if (marker == 0xE2 && startsWith(p, size, "ICC_PROFILE\0", 12) && size >= 14) {
            // Byte 12 is the piece's number and byte 13 the count of pieces, which is not used
            // here. The map sorts the pieces by number, so a profile is joined correctly below
            // even when its segments are out of order.
            iccChunks[p[12]].assign(p + 14, p + size);
        } else if (marker == 0xFE) {
            metadata.description.assign(reinterpret_cast<const char*>(p), size);
        } else if (marker == 0xDB) {
            // One segment can hold several tables, each a byte of precision and id followed by 64
            // values of one or two bytes, so a step is 65 or 129 bytes. Table 0, by convention the
            // luminance one, is kept in its zigzag order, as estimateJpegQuality expects it.
            for (size_t k = 0; k < size;) {
                const int precision = p[k] >> 4, id = p[k] & 15;
                const size_t tableSize = 64 * size_t(precision ? 2 : 1);
                if (k + 1 + tableSize > size)
                    break;
                if (id == 0) {
                    luminance.resize(64);
                    for (int i = 0; i < 64; ++i)
                        luminance[size_t(i)] =
                            precision ? int(be16(p + k + 1 + 2 * size_t(i))) : p[k + 1 + size_t(i)];
                }
                k += 1 + tableSize;
            }
        }
        at += 2 + length;
    }
    for (const auto& chunk : iccChunks)
        metadata.icc.insert(metadata.icc.end(), chunk.second.begin(), chunk.second.end());
    if (luminance.size() == 64)
        metadata.jpegQuality = estimateJpegQuality(luminance);
}

// A PNG text chunk: the first "Description" is the frame's description (as
// a TIFF's is), the others text.
void addText(Metadata& metadata, const std::string& keyword, const std::string& text)
{
    if (keyword == "Description" && metadata.description.empty())
        metadata.description = text;
    else
        metadata.text.emplace_back(keyword, text);
}

// Walks the chunks from behind the 8-byte signature up to the first IDAT, so chunks placed after
// the pixels are not read. Each chunk is a length, a type, its data and a checksum, 12 bytes
// beside the data; the checksum is not compared.
void readPng(const Bytes& bytes, Metadata& metadata)
{
    size_t at = 8;
    const size_t n = bytes.size();
    while (at + 12 <= n) {
        const size_t length = be32(&bytes[at]);
        // Written as a subtraction, which the loop condition keeps from going below zero, so that
        // a large length cannot overflow a sum.
        if (length > n - at - 12)
            break;
        const std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        const unsigned char* p = &bytes[at + 8];
        // Moved on before the chunk is looked at, so that the `continue` statements below go to
        // the next chunk and do not loop on this one.
        at += 12 + length;
        if (type == "IDAT" || type == "IEND")
            break;
        const unsigned char* end = p + length;
        // The end of the keyword or profile name. Without a NUL this is `end`, and the tests on
        // `nul` below then reject the chunk.
        const unsigned char* nul = std::find(p, end, 0);
        if (type == "pHYs" && length == 9) {
            metadata.resolution.x = be32(p);
            metadata.resolution.y = be32(p + 4);
            // Per metre in the file, per centimetre here.
            if (p[8] == 1) {
                metadata.resolution.unit = Resolution::Unit::Centimetre;
                metadata.resolution.x /= 100;
                metadata.resolution.y /= 100;
            }
        } else if (type == "iCCP" && nul + 2 <= end) {
            // The name's NUL is followed by one byte for the compression method, then the zlib
            // data, hence nul + 2. zTXt has the same layout.
            metadata.icc = inflated(nul + 2, size_t(end - nul - 2));
        } else if (type == "eXIf") {
            metadata.exif.assign(p, end);
        } else if (type == "tEXt" && nul < end) {
            addText(metadata, std::string(p, nul), latin1ToUtf8(std::string(nul + 1, end)));
        } else if (type == "zTXt" && nul + 2 <= end) {
            const Bytes text = inflated(nul + 2, size_t(end - nul - 2));
            addText(metadata, std::string(p, nul), latin1ToUtf8(std::string(text.begin(), text.end())));
        } else if (type == "iTXt" && nul + 3 <= end) {
            // After the keyword's NUL come the compression flag, the method, the language and the
            // translated keyword, each of the last two ended by a NUL, then the text. The text is
            // UTF-8 already, so unlike tEXt and zTXt it is not converted.
            const bool compressed = nul[1] != 0;
            const unsigned char* language = nul + 3;
            const unsigned char* languageEnd = std::find(language, end, 0);
            if (languageEnd == end)
                continue;
            const unsigned char* translatedEnd = std::find(languageEnd + 1, end, 0);
            if (translatedEnd == end)
                continue;
            std::string text(translatedEnd + 1, end);
            if (compressed) {
                const Bytes plain = inflated(translatedEnd + 1, size_t(end - translatedEnd - 1));
                text.assign(plain.begin(), plain.end());
            }
            const std::string keyword(p, nul);
            // XMP travels in a PNG as an iTXt chunk under this keyword, the one writePng uses; it
            // goes to its own field so that other formats can store it their way.
            if (keyword == "XML:com.adobe.xmp")
                metadata.xmp = text;
            else
                addText(metadata, keyword, text);
        }
    }
}

// Tags of a TIFF's first directory that describe its pixels (or that are
// kept in Metadata's own fields): those of the file written stay.
bool isStructureTag(std::uint16_t tag)
{
    // Copying the input's sizes, strip offsets or compression into a newly encoded file would make
    // its pixels unreadable. The description (270), resolution (282, 283, 296), XMP (700) and ICC
    // profile (34675) have fields of their own. Orientation (274) is not listed, so it travels in
    // the EXIF block, where resetOrientation can reach it.
    static const std::set<std::uint16_t> tags = {
        254, 255, 256, 257, 258, 259, 262, 263, 266, 270, 273, 277, 278, 279, 280, 281,  282, 283,
        284, 286, 287, 290, 291, 296, 297, 317, 320, 322, 323, 324, 325, 330, 338, 339,  340, 341,
        347, 512, 513, 514, 515, 517, 518, 519, 520, 521, 529, 530, 531, 532, 700, 34675};
    return tags.count(tag) > 0;
}

// The XMP toolkit under Exiv2 is not thread-safe: it takes this lock around
// each use, so that a batch's workers parse their files' XMP one at a time.
std::mutex xmpLock;

// Exiv2 calls this with `locking` true before it uses the toolkit and false afterwards; `lock` is
// the pointer given to XmpParser::initialize, here &xmpLock.
void lockXmp(void* lock, bool locking)
{
    if (locking)
        static_cast<std::mutex*>(lock)->lock();
    else
        static_cast<std::mutex*>(lock)->unlock();
}

// Exiv2 is initialised once (with the XMP lock) and its messages muted:
// metadata that cannot be parsed is left out, in the caller's words.
void startExiv2()
{
    static std::once_flag once;
    // The parser's initialisation is itself not thread-safe, so workers arriving together wait
    // here until the first has finished. Both functions that use Exiv2 call this first.
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(lockXmp, &xmpLock);
    });
}

// The main image's directory and its EXIF, GPS and interoperability ones. Entries that Exiv2 puts
// in other groups, such as Thumbnail, are not carried over: they describe the old file's contents.
bool keptExifGroup(const std::string& group)
{
    return group == "Image" || group == "Photo" || group == "GPSInfo" || group == "Iop";
}

// Reads the resolution, description, XMP and ICC profile into their own fields, and packs the
// remaining tags into an EXIF block of the same form as a JPEG's. An exception ends the reading
// quietly; the fields filled before it keep their values.
void readTiff(const Bytes& bytes, Metadata& metadata)
{
    startExiv2();
    try {
        auto image = Exiv2::ImageFactory::open(bytes.data(), long(bytes.size()));
        image->readMetadata();
        if (image->iccProfileDefined()) {
            const Exiv2::DataBuf* icc = image->iccProfile();
            metadata.icc.assign(icc->pData_, icc->pData_ + icc->size_);
        }
        metadata.xmp = image->xmpPacket();
        Exiv2::ExifData& exif = image->exifData();
        auto rational = [&](const char* key) {
            const auto datum = exif.findKey(Exiv2::ExifKey(key));
            if (datum == exif.end() || datum->count() == 0)
                return 0.0;
            // TIFF's resolutions are unsigned: read as a signed rational, a
            // numerator above 2^31 (4294967295 / 279173 for 0.65 um pixels)
            // would come out negative and the resolution be lost.
            if (const auto* unsignedValue = dynamic_cast<const Exiv2::URationalValue*>(&datum->value());
                unsignedValue != nullptr && !unsignedValue->value_.empty()) {
                const Exiv2::URational r = unsignedValue->value_.front();
                // The division is made in double: 4294967295 / 279173 gives about 15384.6 samples
                // per centimetre. A zero denominator gives 0, like a missing tag.
                return r.second > 0 ? double(r.first) / r.second : 0.0;
            }
            const Exiv2::Rational r = datum->toRational(0);
            return r.second > 0 ? double(r.first) / r.second : 0.0;
        };
        metadata.resolution.x = rational("Exif.Image.XResolution");
        metadata.resolution.y = rational("Exif.Image.YResolution");
        const auto unit = exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
        // TIFF defines 2 (inch) as the default when the unit tag is absent; 3 is the centimetre,
        // and other values leave the resolution without a unit.
        const long unitValue = unit == exif.end() ? 2 : unit->toLong();
        metadata.resolution.unit = unitValue == 2   ? Resolution::Unit::Inch
                                   : unitValue == 3 ? Resolution::Unit::Centimetre
                                                    : Resolution::Unit::None;
        const auto description = exif.findKey(Exiv2::ExifKey("Exif.Image.ImageDescription"));
        if (description != exif.end())
            metadata.description = description->toString();
        Exiv2::ExifData kept;
        bool any = false;
        for (const Exiv2::Exifdatum& datum : exif) {
            if (!keptExifGroup(datum.groupName()) ||
                (datum.groupName() == "Image" && isStructureTag(datum.tag())))
                continue;
            // These tags hold the offsets of the sub-directories in the old file. The encoder
            // writes new ones for the directories it lays out, so the old values are left behind.
            if (datum.key() == "Exif.Image.ExifTag" || datum.key() == "Exif.Image.GPSTag" ||
                datum.key() == "Exif.Photo.InteroperabilityTag")
                continue;
            kept.add(datum);
            any = true;
        }
        // With nothing kept, metadata.exif stays empty, so that the writers neither store an empty
        // block nor report EXIF as lost.
        if (any) {
            Exiv2::Blob blob;
            Exiv2::ExifParser::encode(
                blob, image->byteOrder() == Exiv2::bigEndian ? Exiv2::bigEndian : Exiv2::littleEndian, kept);
            metadata.exif.assign(blob.begin(), blob.end());
        }
    } catch (const std::exception&) {
        // Metadata Exiv2 cannot parse is left out; the pixels are the decoder's business.
    }
}

// A PNG chunk of `type` holding `data`.
void appendChunk(Bytes& out, const char* type, const Bytes& data)
{
    // The length counts the data alone, while the checksum covers the type and the data but not
    // the length, which is why `start` is taken after the length. A 9-byte pHYs chunk thus takes
    // 21 bytes.
    putBe32(out, std::uint32_t(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBe32(out, std::uint32_t(crc32(0, &out[start], uInt(out.size() - start))));
}

// The strings carry their lengths, so NUL bytes inside them, which separate the fields of PNG
// chunks, are kept.
Bytes textBytes(std::initializer_list<std::string> parts)
{
    Bytes out;
    for (const std::string& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes writePng(const Bytes& bytes, const Metadata& metadata)
{
    // After the header chunk: the colour profile must come before the
    // pixels, and all of these may.
    if (bytes.size() < 33 || be32(&bytes[8]) != 13)
        return bytes;
    // 33 bytes are the 8-byte signature and the header chunk: 4 of length, 4 of type, 13 of data
    // and 4 of checksum. A file that does not begin this way is returned unchanged.
    Bytes out(bytes.begin(), bytes.begin() + 33);
    if (!metadata.icc.empty()) {
        // The two NULs are the end of the name and compression method 0 (zlib), the two bytes
        // readPng steps over.
        Bytes data = textBytes({std::string("ICC profile"), std::string(2, '\0')});
        const Bytes packed = deflated(metadata.icc.data(), metadata.icc.size());
        data.insert(data.end(), packed.begin(), packed.end());
        appendChunk(out, "iCCP", data);
    }
    if (metadata.resolution.known()) {
        Bytes data;
        // pHYs knows only whole samples per metre: 300 per inch x 1 / 0.0254 = 11811.02 is stored
        // as 11811, and readPng gives it back as 118.11 per centimetre. Without a unit the numbers
        // are stored as they are, with unit byte 0.
        const double perMetre = metadata.resolution.unit == Resolution::Unit::Inch         ? 1 / 0.0254
                                : metadata.resolution.unit == Resolution::Unit::Centimetre ? 100
                                                                                           : 1;
        putBe32(data, std::uint32_t(std::lround(metadata.resolution.x * perMetre)));
        putBe32(data, std::uint32_t(std::lround(metadata.resolution.y * perMetre)));
        data.push_back(metadata.resolution.unit == Resolution::Unit::None ? 0 : 1);
        appendChunk(out, "pHYs", data);
    }
    if (!metadata.exif.empty())
        appendChunk(out, "eXIf", metadata.exif);
    auto international = [&](const std::string& keyword, const std::string& text) {
        // The three NULs end the keyword and set the compression flag and the method to 0; the two
        // after them are an empty language and an empty translated keyword. This is the layout
        // readPng takes apart.
        appendChunk(out, "iTXt", textBytes({keyword, std::string(3, '\0'), std::string(2, '\0'), text}));
    };
    if (!metadata.xmp.empty())
        international("XML:com.adobe.xmp", metadata.xmp);
    // Written before the text chunks: addText takes the first "Description" it meets as the
    // frame's description, so a text entry with the same keyword stays a text entry when the file
    // is read again.
    if (!metadata.description.empty())
        international("Description", metadata.description);
    // PNG allows a keyword 79 bytes at most.
    for (const auto& [keyword, text] : metadata.text)
        international(keyword.substr(0, 79), text);
    out.insert(out.end(), bytes.begin() + 33, bytes.end());
    return out;
}

Bytes writeJpeg(const Bytes& bytes, const Metadata& metadata, std::vector<std::string>& dropped)
{
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return bytes;
    size_t insertAt = 2;
    Bytes head(bytes.begin(), bytes.begin() + 2);
    // The encoder's JFIF segment, its density set to the resolution.
    if (bytes.size() >= 20 && bytes[2] == 0xFF && bytes[3] == 0xE0) {
        const size_t length = be16(&bytes[4]);
        // The JFIF segment must directly follow the start marker, so it is copied to `head` first
        // and the new segments go behind it. With the usual length of 16, the encoder's remaining
        // data begins at 4 + 16 = 20.
        head.assign(bytes.begin(), bytes.begin() + 4 + std::ptrdiff_t(length));
        insertAt = 4 + length;
        if (metadata.resolution.known() && length >= 16 && startsWith(&head[6], 5, "JFIF\0", 5)) {
            // In `head` the payload starts at 6, so the unit byte is 6 + 7 = 13 and the densities
            // are at 14 and 16, the fields readJpeg reads at p[7], p + 8 and p + 10.
            head[13] = metadata.resolution.unit == Resolution::Unit::Inch         ? 1
                       : metadata.resolution.unit == Resolution::Unit::Centimetre ? 2
                                                                                  : 0;
            // The fields hold whole 16-bit numbers: 118.11 is stored as 118 and 70000 as 65535.
            // The lower bound of 1 is there because JFIF does not allow a density of 0.
            const auto density = [](double v) { return unsigned(std::clamp(std::lround(v), 1L, 65535L)); };
            head[14] = static_cast<unsigned char>(density(metadata.resolution.x) >> 8);
            head[15] = static_cast<unsigned char>(density(metadata.resolution.x));
            head[16] = static_cast<unsigned char>(density(metadata.resolution.y) >> 8);
            head[17] = static_cast<unsigned char>(density(metadata.resolution.y));
        }
    }
    auto segment = [&](unsigned char marker, const std::string& prefix, const unsigned char* data,
                       size_t size) {
        head.push_back(0xFF);
        head.push_back(marker);
        // The length includes its own two bytes and has 16 bits. A larger sum would lose its high
        // bits here and misplace every following segment, so the callers check the size before
        // they call.
        putBe16(head, unsigned(2 + prefix.size() + size));
        head.insert(head.end(), prefix.begin(), prefix.end());
        head.insert(head.end(), data, data + size);
    };
    if (!metadata.exif.empty()) {
        // The 8 bytes are the length field (2) and the prefix (6), so a block of up to 65527 bytes
        // fits. A larger one is reported, not cut: its inner offsets would point past the end.
        if (metadata.exif.size() + 8 <= 65535)
            segment(0xE1, std::string("Exif\0\0", 6), metadata.exif.data(), metadata.exif.size());
        else
            dropped.push_back("EXIF (larger than a JPEG segment)");
    }
    if (!metadata.xmp.empty()) {
        const std::string prefix("http://ns.adobe.com/xap/1.0/\0", 29);
        if (metadata.xmp.size() + prefix.size() + 2 <= 65535)
            segment(0xE1, prefix, reinterpret_cast<const unsigned char*>(metadata.xmp.data()),
                    metadata.xmp.size());
        else
            dropped.push_back("XMP (larger than a JPEG segment)");
    }
    if (!metadata.icc.empty()) {
        // 65535 less the length field (2), the identifier (12) and the piece's number and count
        // (2). A profile of 100000 bytes is split into two pieces, of 65519 and 34481 bytes.
        const size_t piece = 65519;
        const size_t count = (metadata.icc.size() + piece - 1) / piece;
        // The number and the count are one byte each and numbering starts at 1, so 255 pieces are
        // the limit, about 16.7 million bytes.
        if (count <= 255) {
            for (size_t i = 0; i < count; ++i) {
                std::string prefix("ICC_PROFILE\0", 12);
                prefix += char(i + 1);
                prefix += char(count);
                const size_t from = i * piece;
                segment(0xE2, prefix, metadata.icc.data() + from,
                        std::min(piece, metadata.icc.size() - from));
            }
        } else {
            dropped.push_back("ICC profile (larger than a JPEG holds)");
        }
    }
    if (!metadata.description.empty()) {
        if (metadata.description.size() + 2 <= 65535)
            segment(0xFE, "", reinterpret_cast<const unsigned char*>(metadata.description.data()),
                    metadata.description.size());
        else
            dropped.push_back("description (larger than a JPEG comment)");
    }
    if (!metadata.text.empty())
        dropped.push_back("text chunks");
    // The rest of the encoder's file, from behind the segment already copied, so that its JFIF
    // segment does not appear twice.
    head.insert(head.end(), bytes.begin() + std::ptrdiff_t(insertAt), bytes.end());
    return head;
}

// The resolution tags of every directory of a TIFF (each page of a
// multi-page one) given the exact value: the encoder writes whole samples
// per unit. As a fraction over the largest power of ten (at most 10^6) that
// keeps the numerator in 32 bits.
void setTiffResolution(Bytes& tiff, const Resolution& resolution)
{
    if (tiff.size() < 8 || !resolution.known())
        return;
    const bool little = tiff[0] == 'I';
    // Reads 2 or 4 bytes in the file's byte order; `k` counts from the least significant byte,
    // which lies first in a little-endian file and last in a big-endian one.
    auto get = [&](size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int k = 0; k < bytes; ++k)
            v |= std::uint32_t(tiff[at + size_t(little ? k : bytes - 1 - k)]) << (8 * k);
        return v;
    };
    auto put = [&](size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k)
            tiff[at + size_t(little ? k : 3 - k)] = static_cast<unsigned char>(v >> (8 * k));
    };
    std::set<size_t> seen; // a directory chain that loops ends there
    for (size_t ifd = get(4, 4); ifd != 0 && ifd + 2 <= tiff.size() && seen.insert(ifd).second;) {
        const unsigned entries = get(ifd, 2);
        // The 4 bytes beyond the entries are the offset of the next directory, read at the end of
        // the loop.
        if (ifd + 2 + 12 * size_t(entries) + 4 > tiff.size())
            return;
        for (unsigned i = 0; i < entries; ++i) {
            const size_t at = ifd + 2 + 12 * size_t(i);
            const std::uint32_t tag = get(at, 2);
            // Tags 282 and 283 are the X and Y resolution, and type 5 is a fraction of two 32-bit
            // numbers. At 8 bytes it does not fit the entry, which holds its offset instead. The
            // fraction is overwritten in place, so the file keeps its size and layout; a directory
            // without these tags gets none.
            if ((tag != 282 && tag != 283) || get(at + 2, 2) != 5 || get(at + 4, 4) != 1)
                continue;
            const size_t value = get(at + 8, 4);
            if (value + 8 > tiff.size())
                continue;
            const double v = tag == 282 ? resolution.x : resolution.y;
            double denominator = 1e6;
            // For 15384.61538, 10^6 would need a numerator of about 1.5 x 10^10, too large for 32
            // bits; 10^5 gives 1538461538 / 100000. For 300 the first try fits: 300000000 /
            // 1000000.
            while (denominator > 1 && v * denominator > 4294967295.0)
                denominator /= 10;
            // Too large even as a whole number: the encoder's value stays.
            if (v * denominator > 4294967295.0)
                continue;
            put(value, std::uint32_t(std::llround(v * denominator)));
            put(value + 4, std::uint32_t(denominator));
        }
        ifd = get(ifd + 2 + 12 * size_t(entries), 4);
    }
}

// TIFF and WebP: through Exiv2, in memory.
Bytes writeWithExiv2(const Bytes& bytes, const Metadata& metadata, bool tiff,
                     std::vector<std::string>& dropped)
{
    startExiv2();
    try {
        auto image = Exiv2::ImageFactory::open(bytes.data(), long(bytes.size()));
        image->readMetadata();
        // Starts from the tags of the file just encoded, so that those describing its pixels
        // survive; the input's tags are laid over them.
        Exiv2::ExifData exif = image->exifData();
        if (!metadata.exif.empty()) {
            Exiv2::ExifData source;
            Exiv2::ExifParser::decode(source, metadata.exif.data(), std::uint32_t(metadata.exif.size()));
            for (const Exiv2::Exifdatum& datum : source) {
                if (!keptExifGroup(datum.groupName()) ||
                    (tiff && datum.groupName() == "Image" && isStructureTag(datum.tag())))
                    continue;
                if (datum.key() == "Exif.Image.ExifTag" || datum.key() == "Exif.Image.GPSTag" ||
                    datum.key() == "Exif.Photo.InteroperabilityTag")
                    continue;
                // Assigning by key replaces an entry that is already there, so the encoder's tag
                // and the input's do not both end up in the file.
                exif[datum.key()] = datum.value();
            }
        }
        if (tiff && !metadata.description.empty())
            exif["Exif.Image.ImageDescription"] = metadata.description;
        image->setExifData(exif);
        if (!metadata.xmp.empty()) {
            image->setXmpPacket(metadata.xmp);
            // Makes Exiv2 write the packet text as it was read; otherwise it would build a new
            // packet from its own parsed properties.
            image->writeXmpFromPacket(true);
        }
        if (!metadata.icc.empty()) {
            Exiv2::DataBuf icc(metadata.icc.data(), long(metadata.icc.size()));
            image->setIccProfile(icc, false);
        }
        image->writeMetadata();
        // The image was opened from memory, so writeMetadata changed Exiv2's own buffer and not
        // `bytes`; the finished file is read back from its start.
        Exiv2::BasicIo& io = image->io();
        io.open();
        io.seek(0, Exiv2::BasicIo::beg);
        Bytes out(size_t(io.size()));
        io.read(out.data(), long(out.size()));
        io.close();
        if (!tiff) {
            // Exiv2's WebP writer leaves out what the file's chunks do not
            // make room for: what is there is read back.
            auto written = Exiv2::ImageFactory::open(out.data(), long(out.size()));
            written->readMetadata();
            if (!metadata.icc.empty() && !written->iccProfileDefined())
                dropped.push_back("ICC profile");
            if (!metadata.exif.empty() && written->exifData().empty())
                dropped.push_back("EXIF");
            if (!metadata.xmp.empty() && written->xmpPacket().empty())
                dropped.push_back("XMP");
            // This function puts the resolution and the description fields into TIFF alone, so for
            // WebP they are reported without looking.
            if (metadata.resolution.known())
                dropped.push_back("resolution");
            if (!metadata.description.empty())
                dropped.push_back("description");
        }
        if (!metadata.text.empty())
            dropped.push_back("text chunks");
        return out;
    } catch (const std::exception&) {
        // The encoded file goes back as it came in: failing metadata costs the metadata, not the
        // image.
        dropped.push_back("all metadata (could not be written into the file)");
        return bytes;
    }
}

std::string lower(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, so the characters are passed
    // as unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

// Builds the standard table for each quality from 1 to 100 and returns the quality whose table
// differs least from `table`, which must be in zigzag order. A table from an encoder with other
// base values still gets the nearest quality. A table without 64 entries gives 0, meaning no
// estimate.
int estimateJpegQuality(const std::vector<int>& table)
{
    if (table.size() != 64)
        return 0;
    int best = 0;
    long bestDistance = -1;
    for (int quality = 1; quality <= 100; ++quality) {
        // The IJG scaling, in percent: quality 50 gives 100, the table itself; 25 gives 200; 95
        // gives 10, which turns 16 into (160 + 50) / 100 = 2. At 100 the scale is 0 and the clamp
        // makes every entry 1.
        const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
        long distance = 0;
        for (int k = 0; k < 64; ++k) {
            const int expected = std::clamp((kLuminance[kNaturalOrder[k]] * scale + 50) / 100, 1, 255);
            distance += std::labs(long(table[size_t(k)] - expected));
        }
        // -1 stands for no candidate yet. The strict comparison gives a tie to the lower quality.
        if (bestDistance < 0 || distance < bestDistance) {
            best = quality;
            bestDistance = distance;
        }
    }
    return best;
}

Metadata readMetadata(const std::vector<unsigned char>& bytes, const std::string& format,
                      bool orientationApplied)
{
    Metadata metadata;
    if (format == "JPEG")
        readJpeg(bytes, metadata);
    else if (format == "PNG")
        readPng(bytes, metadata);
    else if (format == "TIFF" || format == "WebP")
        readTiff(bytes, metadata);
    // The decoder has already turned the pixels; with the old tag left in the block, a viewer
    // would turn the result a second time. A format that is not one of those above leaves the
    // metadata as constructed.
    if (orientationApplied)
        resetOrientation(metadata.exif);
    return metadata;
}

std::vector<unsigned char> withMetadata(const std::vector<unsigned char>& bytes, const std::string& extension,
                                        const Metadata& metadata, std::vector<std::string>& dropped)
{
    if (metadata.empty())
        return bytes;
    // Losses are gathered here first and then merged, so that a caller passing one `dropped` list
    // for several files gets each kind named once.
    std::vector<std::string> lost;
    const std::string e = lower(extension);
    Bytes out = bytes;
    if (e == ".png") {
        // writePng takes no list of losses, as PNG has a chunk for each kind.
        out = writePng(bytes, metadata);
    } else if (e == ".jpg" || e == ".jpeg" || e == ".jpe") {
        out = writeJpeg(bytes, metadata, lost);
    } else if (e == ".tif" || e == ".tiff" || e == ".webp") {
        // A TIFF's resolution tags are the encoder's (set from the
        // metadata), made exact here.
        out = writeWithExiv2(bytes, metadata, e != ".webp", lost);
        // Runs on the bytes that Exiv2 returned, because a rewrite can move the directories and
        // values whose offsets are followed here.
        if (e != ".webp")
            setTiffResolution(out, metadata.resolution);
    } else {
        // The formats without a writer here keep their bytes, and each kind of metadata present is
        // reported as lost.
        if (!metadata.icc.empty())
            lost.push_back("ICC profile");
        if (metadata.resolution.known())
            lost.push_back("resolution");
        if (!metadata.exif.empty())
            lost.push_back("EXIF");
        if (!metadata.xmp.empty())
            lost.push_back("XMP");
        if (!metadata.description.empty())
            lost.push_back("description");
        if (!metadata.text.empty())
            lost.push_back("text chunks");
    }
    for (const std::string& kind : lost)
        if (std::find(dropped.begin(), dropped.end(), kind) == dropped.end())
            dropped.push_back(kind);
    return out;
}

} // namespace kestimage
