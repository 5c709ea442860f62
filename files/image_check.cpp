// Image files checked before decoding: signature, claimed size, damage.
#include "image_check.hpp"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

#include <jpeglib.h>
#include <zlib.h>

#include "image_io.hpp"

namespace kestimage {

namespace {

std::mutex limitsMutex;
ReadLimits currentLimits;

using Bytes = std::vector<unsigned char>;

std::uint32_t big32(const Bytes& b, size_t at)
{
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
           b[at + 3];
}
std::uint32_t big16(const Bytes& b, size_t at)
{
    return std::uint32_t(b[at]) << 8 | b[at + 1];
}
std::uint32_t little32(const Bytes& b, size_t at)
{
    return std::uint32_t(b[at + 3]) << 24 | std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 1]) << 8 |
           b[at];
}
std::uint32_t little16(const Bytes& b, size_t at)
{
    return std::uint32_t(b[at + 1]) << 8 | b[at];
}

bool startsWith(const Bytes& b, const char* signature, size_t length, size_t at = 0)
{
    return b.size() >= at + length && std::memcmp(b.data() + at, signature, length) == 0;
}

// A refusal for damaged data, in the words of what was found, with the way
// to take such files anyway.
IoError damaged(const std::string& name, const std::string& what)
{
    return IoError(name,
                   "damaged: " + what + " (--accept-damaged reads such files as the decoder makes them)");
}

// A refusal of what no decoder here makes an image of.
IoError unreadable(const std::string& name, const std::string& what)
{
    return IoError(name, "not an image that can be read (" + what + ")");
}

// ---- PNG: the header chunk, and every chunk's CRC.
ImageHeader pngHeader(const Bytes& b, const std::string& name, bool checkCrc)
{
    ImageHeader header{"PNG"};
    if (b.size() < 33 || !startsWith(b, "IHDR", 4, 12))
        throw unreadable(name, "a PNG file without its header chunk; truncated?");
    header.width = big32(b, 16);
    header.height = big32(b, 20);
    const int depth = b[24], colour = b[25];
    header.bytesPerSample = depth == 16 ? 2 : 1;
    header.channels = colour == 0 ? 1 : colour == 4 ? 2 : colour == 6 ? 4 : 3;
    if (!checkCrc)
        return header;
    for (size_t at = 8; at + 12 <= b.size();) {
        const std::uint64_t length = big32(b, at);
        if (at + 12 + length > b.size())
            throw unreadable(name, "a PNG chunk at byte " + std::to_string(at) +
                                       " runs past the end of the file; truncated?");
        const std::uint32_t stored = big32(b, size_t(at + 8 + length));
        const std::uint32_t computed = std::uint32_t(crc32(0, b.data() + at + 4, uInt(length + 4)));
        if (stored != computed)
            throw damaged(name, "PNG chunk " +
                                    std::string(b.begin() + long(at) + 4, b.begin() + long(at) + 8) +
                                    " at byte " + std::to_string(at) + " fails its CRC");
        if (startsWith(b, "IEND", 4, at + 4))
            break;
        at += size_t(12 + length);
    }
    return header;
}

// ---- JPEG: the markers up to the end of the image, the frame header, the
// number of scans. The decoder fills a truncated stream with grey and
// reports it only as a warning. Marker segments carry their length; after a
// start of scan the entropy-coded data runs to the next marker that is not a
// stuffed 0xFF00 or a restart marker. Bytes after the end of the image
// (appended data) are allowed.
ImageHeader jpegHeader(const Bytes& b, const std::string& name, const ReadLimits& limits)
{
    ImageHeader header{"JPEG"};
    const size_t size = b.size();
    std::int64_t scans = 0;
    bool whole = false;
    size_t at = 2; // after the start-of-image marker
    while (at + 1 < size) {
        if (b[at] != 0xFF)
            break;
        const unsigned char marker = b[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        at += 2;
        if (marker == 0xD9) {
            whole = true;
            break;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        if (at + 1 >= size)
            break;
        const size_t length = big16(b, at);
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && header.channels == 0 && at + 7 < size) {
            header.bytesPerSample = b[at + 2] > 8 ? 2 : 1;
            header.height = big16(b, at + 3);
            header.width = big16(b, at + 5);
            header.channels = b[at + 7];
        }
        at += length;
        if (marker != 0xDA)
            continue;
        if (++scans > limits.maxJpegScans)
            throw IoError(name, "a JPEG of more than " + std::to_string(limits.maxJpegScans) +
                                    " scans, which takes minutes to decode (a JPEG holds about 10)");
        while (at + 1 < size &&
               !(b[at] == 0xFF && b[at + 1] != 0x00 && !(b[at + 1] >= 0xD0 && b[at + 1] <= 0xD7)))
            ++at;
    }
    if (!whole)
        throw IoError(name, "the JPEG data ends early (a truncated file?)");
    if (header.channels == 0)
        throw IoError(name, "a JPEG file without a frame header");
    return header;
}

// The decoder's warnings on the JPEG's coded data ("Corrupt JPEG data: 1234
// extraneous bytes", "Premature end of JPEG file"): the entropy-coded data
// decoded to its coefficients (no pixels made), the first warning kept.
struct JpegCheck {
    jpeg_error_mgr manager;
    std::jmp_buf stop;
    char message[JMSG_LENGTH_MAX];
};

extern "C" void jpegStop(j_common_ptr info)
{
    JpegCheck* check = reinterpret_cast<JpegCheck*>(info->err);
    info->err->format_message(info, check->message);
    std::longjmp(check->stop, 1);
}

extern "C" void jpegMessage(j_common_ptr info, int level)
{
    if (level < 0) // a warning: the data is damaged
        jpegStop(info);
}

void checkJpegData(const Bytes& b, const std::string& name)
{
    jpeg_decompress_struct info;
    JpegCheck check;
    info.err = jpeg_std_error(&check.manager);
    check.manager.error_exit = jpegStop;
    check.manager.emit_message = jpegMessage;
    check.message[0] = '\0';
    if (setjmp(check.stop)) {
        jpeg_destroy_decompress(&info);
        throw damaged(name, std::string("the JPEG decoder says \"") + check.message + "\"");
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, b.data(), static_cast<unsigned long>(b.size()));
    jpeg_read_header(&info, TRUE);
    // Every scan is entropy-decoded whatever the output; at an eighth of the
    // size, in grey, the rest costs little.
    info.scale_num = 1;
    info.scale_denom = 8;
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    if (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_GRAYSCALE)
        info.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&info);
    // From the decoder's own pool, which a warning's jump does not leak.
    JSAMPARRAY rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                info.output_width * JDIMENSION(info.output_components), 1);
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, rows, 1);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
}

// A TIFF structure's numbers, in its byte order.
struct TiffReader {
    const Bytes& b;
    bool little;
    std::uint32_t u16(size_t at) const
    {
        return little ? little16(b, at) : big16(b, at);
    }
    std::uint32_t u32(size_t at) const
    {
        return little ? little32(b, at) : big32(b, at);
    }
};

// The orientation (1 to 8) that OpenCV's decoder turns a JPEG by, read as it
// reads it: from the first APP1 segment before the scans, taken as EXIF, the
// orientation entry of its first directory. 0 where the segments are not plain
// enough to be sure of it (an APP1 that is not EXIF, a directory past its
// segment, an orientation given twice or not as one short of 1 to 8).
int plainJpegOrientation(const Bytes& b)
{
    size_t at = 2;
    while (at + 4 <= b.size()) {
        if (b[at] != 0xFF)
            return 0;
        const unsigned char marker = b[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0xDA)
            return 1; // the scans begin: no APP1, nothing turned
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9))
            return 0;
        const size_t length = big16(b, at + 2);
        if (length < 2 || at + 2 + length > b.size())
            return 0;
        if (marker != 0xE1) {
            at += 2 + length;
            continue;
        }
        const size_t start = at + 4, end = at + 2 + length;
        if (!startsWith(b, "Exif\0\0", 6, start) || start + 14 > end)
            return 0;
        const size_t tiff = start + 6;
        const bool little = startsWith(b, "II", 2, tiff);
        if (!little && !startsWith(b, "MM", 2, tiff))
            return 0;
        const TiffReader r{b, little};
        if (r.u16(tiff + 2) != 42)
            return 0;
        const size_t ifd = tiff + r.u32(tiff + 4);
        if (ifd < tiff + 8 || ifd + 2 > end)
            return 0;
        const size_t count = r.u16(ifd);
        if (ifd + 2 + 12 * count > end)
            return 0;
        int orientation = 1;
        bool seen = false;
        for (size_t i = 0; i < count; ++i) {
            const size_t entry = ifd + 2 + 12 * i;
            if (r.u16(entry) != 0x0112)
                continue;
            const std::uint32_t value = r.u16(entry + 8);
            if (seen || r.u16(entry + 2) != 3 || r.u32(entry + 4) != 1 || value < 1 || value > 8)
                return 0;
            seen = true;
            orientation = int(value);
        }
        return orientation;
    }
    return 0;
}

// A decoder and its error manager, released however the decode ends.
struct JpegDecoder {
    jpeg_decompress_struct info;
    JpegCheck check;
    bool created = false;
    JpegDecoder()
    {
        info.err = jpeg_std_error(&check.manager);
        check.manager.error_exit = jpegStop;
        check.manager.emit_message = jpegMessage;
        check.message[0] = '\0';
    }
    ~JpegDecoder()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;
};

// Decodes into pixels as OpenCV's decoder does (default decompression, BGR
// or grey straight from the library); false on the decoder's first warning
// or error, in decoder.check.message. Kinds it leaves to OpenCV (more than
// 8 bits, CMYK and other colour spaces, streams without Huffman tables,
// which OpenCV gives tables of its own) leave pixels empty. Nothing here has
// a destructor that a jump out of the library could skip.
bool decodeJpegPixels(JpegDecoder& decoder, const Bytes& b, cv::Mat& pixels)
{
    jpeg_decompress_struct& info = decoder.info;
    if (setjmp(decoder.check.stop))
        return false;
    jpeg_create_decompress(&info);
    decoder.created = true;
    jpeg_mem_src(&info, b.data(), static_cast<unsigned long>(b.size()));
    jpeg_read_header(&info, TRUE);
    const bool colour = info.num_components == 3 && info.jpeg_color_space == JCS_YCbCr;
    const bool grey = info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE;
    const bool tables = info.arith_code || info.dc_huff_tbl_ptrs[0] || info.dc_huff_tbl_ptrs[1] ||
                        info.ac_huff_tbl_ptrs[0] || info.ac_huff_tbl_ptrs[1];
    if (info.data_precision != 8 || !(colour || grey) || !tables)
        return true;
    info.out_color_space = colour ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_start_decompress(&info);
    pixels.create(int(info.output_height), int(info.output_width), colour ? CV_8UC3 : CV_8UC1);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.ptr<JSAMPLE>(int(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}

// ---- TIFF: the number of pages, and the first directory's size, compression
// and strips (the other pages are checked as they are decoded).

ImageHeader tiffHeader(const Bytes& b, const std::string& name, bool checkData)
{
    ImageHeader header{"TIFF"};
    const TiffReader r{b, b[0] == 'I'};
    if (b.size() < 8)
        throw unreadable(name, "a TIFF file without its header; truncated?");
    if (r.u16(2) == 43)
        throw IoError(name, "a BigTIFF file, which is not read");
    const size_t first = r.u32(4);
    if (first < 8)
        throw unreadable(name, "a TIFF file without a directory");
    // Pages: the directories chained after the first (a loop is cut short).
    int pages = 0;
    std::int64_t largestWidth = 0, largestHeight = 0;
    for (size_t ifd = first; ifd != 0 && pages < 1000; ++pages) {
        if (ifd + 2 > b.size())
            throw unreadable(name, "a TIFF directory past the end of the file; truncated?");
        const size_t count = r.u16(ifd);
        if (ifd + 2 + count * 12 + 4 > b.size())
            throw unreadable(name, "a TIFF directory past the end of the file; truncated?");
        // Every page's size counts against the limits, before any is decoded.
        if (ifd != first)
            for (size_t i = 0; i < count; ++i) {
                const size_t entry = ifd + 2 + i * 12;
                const std::uint32_t tag = r.u16(entry), type = r.u16(entry + 2);
                const std::uint32_t value = type == 3 ? r.u16(entry + 8) : r.u32(entry + 8);
                if (tag == 256)
                    largestWidth = std::max<std::int64_t>(largestWidth, value);
                else if (tag == 257)
                    largestHeight = std::max<std::int64_t>(largestHeight, value);
            }
        ifd = r.u32(ifd + 2 + count * 12);
    }
    header.pages = pages;
    const size_t count = r.u16(first);
    std::uint32_t compression = 1, bits = 1, samples = 1;
    // Offsets and byte counts of strips or tiles: (type, count, value field).
    struct Field {
        std::uint32_t type = 0, count = 0;
        size_t value = 0;
    } offsets, lengths;
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = first + 2 + i * 12;
        const std::uint32_t tag = r.u16(entry), type = r.u16(entry + 2), n = r.u32(entry + 4);
        std::uint32_t value = type == 3 ? r.u16(entry + 8) : r.u32(entry + 8);
        // Bits per sample of several samples: the first, where the entry
        // points (each the same for the decoder here).
        if (tag == 258 && type == 3 && n > 2) {
            const size_t at = r.u32(entry + 8);
            if (at + 2 > b.size())
                throw unreadable(name, "a TIFF whose bits per sample lie past the end of the file");
            value = r.u16(at);
        }
        // A size given twice counts at its largest: the decoder may take
        // either, and the limits hold for both.
        switch (tag) {
        case 256: header.width = std::max<std::int64_t>(header.width, value); break;
        case 257: header.height = std::max<std::int64_t>(header.height, value); break;
        case 258: bits = std::max(bits, value); break;
        case 259: compression = value; break;
        case 277: samples = std::max(samples, value); break;
        case 273:
        case 324: offsets = {type, n, entry + 8}; break;
        case 279:
        case 325: lengths = {type, n, entry + 8}; break;
        default: break;
        }
    }
    // The size is the largest page's: what the limits and the memory a
    // frame takes are reckoned on.
    header.width = std::max(header.width, largestWidth);
    header.height = std::max(header.height, largestHeight);
    // The values of a field with more than fits in its entry (4 bytes) are
    // where its entry points; bits per sample says the first.
    header.channels = int(samples);
    header.bytesPerSample = bits > 16 ? 4 : bits > 8 ? 2 : 1;
    if (!checkData)
        return header;
    static const std::uint32_t kDecoded[] = {1, 2, 3, 4, 5, 6, 7, 8, 32773, 32946, 34925, 50000};
    if (std::find(std::begin(kDecoded), std::end(kDecoded), compression) == std::end(kDecoded))
        throw damaged(name, "TIFF compression " + std::to_string(compression) +
                                ", which no decoder here reads (it would come out black)");
    if (offsets.count != lengths.count || offsets.count == 0)
        throw damaged(name, "a TIFF whose strips are not listed");
    const auto valueAt = [&](const Field& field, size_t k) -> std::uint64_t {
        const size_t width = field.type == 3 ? 2 : 4;
        const size_t base = field.count * width <= 4 ? field.value : r.u32(field.value);
        const size_t at = base + k * width;
        if (at + width > b.size())
            throw damaged(name, "a TIFF whose list of strips runs past the end of the file");
        return width == 2 ? r.u16(at) : r.u32(at);
    };
    for (size_t k = 0; k < offsets.count; ++k)
        if (valueAt(offsets, k) + valueAt(lengths, k) > b.size())
            throw damaged(name, "TIFF strip " + std::to_string(k) + " of " + std::to_string(offsets.count) +
                                    " runs past the end of the file (a short strip)");
    return header;
}

// ---- BMP, WebP, PNM, Sun raster, JPEG 2000: the size fields.
ImageHeader bmpHeader(const Bytes& b, const std::string& name)
{
    ImageHeader header{"BMP"};
    if (b.size() < 30)
        throw unreadable(name, "a BMP file without its header; truncated?");
    if (little32(b, 14) == 12) {
        header.width = little16(b, 18);
        header.height = little16(b, 20);
    } else {
        header.width = std::int32_t(little32(b, 18));
        header.height = std::int32_t(little32(b, 22));
        if (header.height < 0)
            header.height = -header.height;
    }
    const std::uint32_t bits = little16(b, 28);
    header.channels = bits == 32 ? 4 : 3;
    // Uncompressed rows must be in the file: a header alone would otherwise
    // make the decoder allocate the whole claimed frame.
    const std::uint32_t compression = b.size() >= 34 ? little32(b, 30) : 0;
    // (Sides beyond 2^24 are refused by the limits, before this is looked at.)
    if (compression == 0 && header.width > 0 && header.height > 0 && header.width <= (1 << 24) &&
        header.height <= (1 << 24)) {
        const std::int64_t stride = (header.width * bits + 31) / 32 * 4;
        header.neededBytes = stride * header.height;
        header.heldBytes = std::int64_t(b.size()) - std::int64_t(little32(b, 10));
    }
    return header;
}

ImageHeader webpHeader(const Bytes& b, const std::string& name)
{
    ImageHeader header{"WebP"};
    header.channels = 4;
    if (startsWith(b, "VP8 ", 4, 12) && b.size() >= 30) {
        header.width = little16(b, 26) & 0x3FFF;
        header.height = little16(b, 28) & 0x3FFF;
    } else if (startsWith(b, "VP8L", 4, 12) && b.size() >= 25) {
        const std::uint32_t bits = little32(b, 21);
        header.width = (bits & 0x3FFF) + 1;
        header.height = ((bits >> 14) & 0x3FFF) + 1;
    } else if (startsWith(b, "VP8X", 4, 12) && b.size() >= 30) {
        header.width = (std::int64_t(b[24]) | std::int64_t(b[25]) << 8 | std::int64_t(b[26]) << 16) + 1;
        header.height = (std::int64_t(b[27]) | std::int64_t(b[28]) << 8 | std::int64_t(b[29]) << 16) + 1;
    } else {
        throw unreadable(name, "a WebP file without a frame header; truncated?");
    }
    return header;
}

ImageHeader pnmHeader(const Bytes& b, const std::string& name)
{
    ImageHeader header{"PNM"};
    const char kind = char(b[1]);
    // Width, height and (but for bitmaps) the largest value, as text after
    // the magic number; comments run from # to the end of the line.
    std::int64_t values[3] = {0, 0, 1};
    const int wanted = kind == '1' || kind == '4' ? 2 : 3;
    size_t at = 2;
    for (int v = 0; v < wanted; ++v) {
        while (at < b.size() && (std::isspace(b[at]) || b[at] == '#')) {
            if (b[at] == '#')
                while (at < b.size() && b[at] != '\n')
                    ++at;
            else
                ++at;
        }
        if (at >= b.size() || !std::isdigit(b[at]))
            throw unreadable(name, "a PNM file without its size; truncated?");
        std::int64_t number = 0;
        while (at < b.size() && std::isdigit(b[at]) && number < (std::int64_t(1) << 40))
            number = number * 10 + (b[at++] - '0');
        values[v] = number;
    }
    header.width = values[0];
    header.height = values[1];
    header.channels = kind == '3' || kind == '6' ? 3 : 1;
    header.bytesPerSample = values[2] > 255 ? 2 : 1;
    // Binary samples must be in the file (text ones take a byte or more
    // each): a header alone would make the decoder allocate the claimed frame.
    if (header.width > (1 << 24) || header.height > (1 << 24))
        return header; // refused by the limits
    const std::int64_t sampleBytes =
        kind == '4'   ? (header.width + 7) / 8 * header.height
        : kind >= '4' ? header.width * header.height * header.channels * header.bytesPerSample
                      : header.width * header.height * header.channels;
    header.neededBytes = sampleBytes;
    header.heldBytes = std::int64_t(b.size()) - std::int64_t(at);
    return header;
}

ImageHeader pamHeader(const Bytes& b, const std::string& name)
{
    ImageHeader header{"PAM"};
    const std::string text(b.begin(), b.begin() + long(std::min<size_t>(b.size(), 4096)));
    const auto field = [&](const char* key) -> std::int64_t {
        const size_t at = text.find(key);
        if (at == std::string::npos)
            throw IoError(name, std::string("a PAM file without ") + key);
        return std::strtoll(text.c_str() + at + std::strlen(key), nullptr, 10);
    };
    header.width = field("WIDTH");
    header.height = field("HEIGHT");
    header.channels = int(std::max<std::int64_t>(1, std::min<std::int64_t>(field("DEPTH"), 4)));
    header.bytesPerSample = field("MAXVAL") > 255 ? 2 : 1;
    return header;
}

ImageHeader sunHeader(const Bytes& b, const std::string& name)
{
    ImageHeader header{"Sun raster"};
    if (b.size() < 32)
        throw unreadable(name, "a Sun raster file without its header; truncated?");
    header.width = big32(b, 4);
    header.height = big32(b, 8);
    header.channels = big32(b, 12) == 32 ? 4 : 3;
    return header;
}

ImageHeader jpeg2000Header(const Bytes& b, const std::string& name)
{
    ImageHeader header{"JPEG 2000"};
    if (b[0] == 0xFF) { // a bare code stream: the SIZ segment follows SOC
        if (b.size() < 24 || b[2] != 0xFF || b[3] != 0x51)
            throw unreadable(name, "a JPEG 2000 code stream without its size segment; truncated?");
        header.width = std::int64_t(big32(b, 8)) - big32(b, 16);
        header.height = std::int64_t(big32(b, 12)) - big32(b, 20);
        header.channels = 3;
        return header;
    }
    const size_t limit = std::min<size_t>(b.size(), 1 << 16);
    for (size_t at = 0; at + 19 <= limit; ++at)
        if (std::memcmp(b.data() + at, "ihdr", 4) == 0) {
            header.height = big32(b, at + 4);
            header.width = big32(b, at + 8);
            header.channels = int(big16(b, at + 12));
            header.bytesPerSample = (b[at + 14] & 0x7F) + 1 > 8 ? 2 : 1;
            return header;
        }
    throw unreadable(name, "a JPEG 2000 file without its image header; truncated?");
}

std::string megapixels(std::int64_t pixels)
{
    return pixels % (1 << 20) == 0 ? std::to_string(pixels >> 20) + " MP"
                                   : std::to_string(pixels) + " pixels";
}

} // namespace

void checkJpegCodedData(const Bytes& bytes, const std::string& name)
{
    checkJpegData(bytes, name);
}

cv::Mat decodeJpegChecked(const Bytes& bytes, const std::string& name)
{
    const int orientation = plainJpegOrientation(bytes);
    if (orientation == 0)
        return cv::Mat();
    cv::Mat pixels;
    {
        JpegDecoder decoder;
        if (!decodeJpegPixels(decoder, bytes, pixels))
            throw damaged(name, std::string("the JPEG decoder says \"") + decoder.check.message + "\"");
    }
    if (pixels.empty())
        return pixels;
    // Turned by the orientation tag as OpenCV's decoder turns them.
    if (orientation >= 5)
        cv::transpose(pixels, pixels);
    static const int kFlips[] = {2, 2, 1, -1, 0, 2, 1, -1, 0}; // 2: none
    if (kFlips[orientation] != 2)
        cv::flip(pixels, pixels, kFlips[orientation]);
    return pixels;
}

ReadLimits readLimits()
{
    std::lock_guard<std::mutex> lock(limitsMutex);
    return currentLimits;
}

void setReadLimits(const ReadLimits& limits)
{
    std::lock_guard<std::mutex> lock(limitsMutex);
    currentLimits = limits;
}

ImageHeader checkImage(const Bytes& bytes, const std::string& name, const ReadLimits& limits,
                       bool jpegDataAtDecode)
{
    const bool damageFails = !limits.acceptDamaged;
    ImageHeader header;
    if (startsWith(bytes, "\x89PNG\r\n\x1a\n", 8))
        header = pngHeader(bytes, name, damageFails);
    else if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        header = jpegHeader(bytes, name, limits);
    else if (startsWith(bytes, "II*\0", 4) || startsWith(bytes, "MM\0*", 4) ||
             startsWith(bytes, "II+\0", 4) || startsWith(bytes, "MM\0+", 4))
        header = tiffHeader(bytes, name, damageFails);
    else if (startsWith(bytes, "BM", 2))
        header = bmpHeader(bytes, name);
    else if (startsWith(bytes, "RIFF", 4) && startsWith(bytes, "WEBP", 4, 8))
        header = webpHeader(bytes, name);
    else if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6')
        header = pnmHeader(bytes, name);
    else if (startsWith(bytes, "P7\n", 3))
        header = pamHeader(bytes, name);
    else if (startsWith(bytes, "\x59\xa6\x6a\x95", 4))
        header = sunHeader(bytes, name);
    else if (startsWith(bytes, "\0\0\0\x0cjP  ", 8) || startsWith(bytes, "\xff\x4f\xff\x51", 4))
        header = jpeg2000Header(bytes, name);
    else if (startsWith(bytes, "DICM", 4, 128))
        throw IoError(name, "a DICOM file, which is not read (the DICOM reader stops the program on "
                            "some damaged ones)");
    else
        throw unreadable(name, "not an image file, or one of a format the tool does not read (it reads PNG, "
                               "JPEG, TIFF, BMP, WebP, PNM, Sun raster and JPEG 2000)");

    if (header.width <= 0 || header.height <= 0 || header.channels <= 0)
        throw IoError(name, "a " + header.format + " header that claims a frame of " +
                                std::to_string(header.width) + " x " + std::to_string(header.height) +
                                " with " + std::to_string(header.channels) + " channels (damaged?)");
    const std::string claimed =
        std::to_string(header.width) + " x " + std::to_string(header.height) + " claimed";
    if (header.width > limits.maxSide || header.height > limits.maxSide)
        throw IoError(name, "too large: " + claimed + ", limit " + std::to_string(limits.maxSide) +
                                " a side (--max-side)");
    if (header.width * header.height > limits.maxPixels)
        throw IoError(name, "too large: " + claimed + ", limit " + megapixels(limits.maxPixels) +
                                " (--max-pixels)");
    if (header.frameBytes() > std::numeric_limits<std::int32_t>::max())
        throw IoError(name, "too large: " + claimed + " with " + std::to_string(header.channels) +
                                " channels is more than 2 GiB a frame, which the corrections do not take");
    if (header.neededBytes > header.heldBytes)
        throw unreadable(name, "a " + header.format + " whose pixels end early: " + claimed + " in " +
                                   std::to_string(bytes.size()) + " bytes; truncated?");
    if (header.format == "JPEG" && damageFails) {
        if (jpegDataAtDecode)
            header.jpegDataChecked = false;
        else
            checkJpegData(bytes, name);
    }
    return header;
}

} // namespace kestimage
