// A JPEG decoded once with its damage check: the same pixels as OpenCV's
// decoder makes of it (every subsampling, progressive and restart scans,
// grey, odd sizes, all eight orientations), the same refusal of damage as the
// check that ran before decoding, and the files it leaves to OpenCV decoded
// there.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <opencv2/imgcodecs.hpp>

#include "image_io.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// A picture with edges and gradients in every channel, so that upsampling
// and the inverse transform show in every pixel.
cv::Mat picture(int width, int height, int channels)
{
    // Built in three channels even when one is asked for. Blue is a ramp over the width (at width
    // 67 the last column is 66 * 255 / 67 = 251), green jumps between 20 and 230 in slanted
    // blocks, red is noise from a fixed seed, so repeated calls give the same picture.
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / width),
                                                  static_cast<uchar>((x / 5 + y / 3) % 2 ? 230 : 20),
                                                  static_cast<uchar>(rng.uniform(0, 256)));
    if (channels == 1) {
        cv::Mat grey;
        // The noise channel, so a grey picture still has detail in every block.
        cv::extractChannel(image, grey, 2);
        return grey;
    }
    return image;
}

// The manager has to stay the first member: libjpeg hands back a pointer to it, and the error
// handler casts that pointer to the whole struct to reach the jump buffer.
struct JpegWriteError {
    jpeg_error_mgr manager;
    std::jmp_buf stop;
};

// Encoded by libjpeg with the luma's sampling factors given (the chroma's are
// 1 x 1), or as CMYK (four channels, each from the picture's).
Bytes encodeWith(const cv::Mat& image, int h, int v, bool cmyk = false)
{
    jpeg_compress_struct info;
    JpegWriteError error;
    // Set before jpeg_create_compress, which can already report an error through it.
    info.err = jpeg_std_error(&error.manager);
    // libjpeg's own handler ends the process, and a replacement must not return to the library,
    // hence the jump.
    error.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<JpegWriteError*>(common->err)->stop, 1);
    };
    // Null and zero make jpeg_mem_dest allocate the buffer itself; the caller then owns it.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Filled before setjmp, so that no object with a destructor is created in the stretch a
    // longjmp would skip over.
    cv::Mat samples;
    if (cmyk) {
        cv::Mat k;
        cv::extractChannel(image, k, 0);
        cv::merge(std::vector<cv::Mat>{image, k}, samples);
    } else {
        samples = image;
    }
    if (setjmp(error.stop)) {
        jpeg_destroy_compress(&info);
        ADD_FAILURE() << "libjpeg could not encode the fixture";
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(image.cols);
    info.image_height = JDIMENSION(image.rows);
    info.input_components = samples.channels();
    info.in_color_space = cmyk ? JCS_CMYK : samples.channels() == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    // Needs in_color_space already set, and resets the quality and sampling factors, so those
    // follow it. h and v are used for three-channel input only; grey and CMYK keep the defaults.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    if (!cmyk && samples.channels() == 3) {
        info.comp_info[0].h_samp_factor = h;
        info.comp_info[0].v_samp_factor = v;
    }
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = samples.ptr<JSAMPLE>(int(info.next_scanline));
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the last bytes and stores the final pointer and length in out and size, which must
    // not be read earlier.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

Bytes encodeWithOpenCV(const cv::Mat& image, const std::vector<int>& parameters)
{
    Bytes bytes;
    EXPECT_TRUE(cv::imencode(".jpg", image, bytes, parameters));
    return bytes;
}

// An APP1 EXIF segment whose first directory holds the entries given as
// (tag, type, count, value), put after the start of the image.
Bytes withApp1(Bytes jpeg, const Bytes& payload)
{
    // The length is big-endian whatever the payload's byte order, and counts its own two bytes but
    // not the marker. A 44-byte payload gives 46, stored as 00 2E. The payload can be at most
    // 65533 bytes.
    Bytes segment = {0xFF, 0xE1, static_cast<unsigned char>((payload.size() + 2) >> 8),
                     static_cast<unsigned char>((payload.size() + 2) & 0xFF)};
    segment.insert(segment.end(), payload.begin(), payload.end());
    // Straight after the two-byte start marker, so the segment added last comes first in the file.
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

struct Entry {
    int tag, type;
    std::uint32_t count, value;
};

// Builds the payload of an EXIF segment: the six-byte signature, then a TIFF header and one
// directory in the chosen byte order. The entries are written as given, without sorting or
// checking, so malformed directories can be made too.
Bytes exif(const std::vector<Entry>& entries, bool little)
{
    Bytes b = {'E', 'x', 'i', 'f', 0, 0};
    const auto put16 = [&](std::uint32_t v) {
        const unsigned char hi = static_cast<unsigned char>(v >> 8), lo = static_cast<unsigned char>(v);
        b.push_back(little ? lo : hi);
        b.push_back(little ? hi : lo);
    };
    // The halves swap as well as the bytes within them: 8 becomes 08 00 00 00 little-endian and 00
    // 00 00 08 big-endian.
    const auto put32 = [&](std::uint32_t v) {
        if (little) {
            put16(v & 0xFFFF);
            put16(v >> 16);
        } else {
            put16(v >> 16);
            put16(v & 0xFFFF);
        }
    };
    b.push_back(little ? 'I' : 'M');
    b.push_back(little ? 'I' : 'M');
    put16(42);
    // Offset of the directory, counted from the byte-order mark and not from the signature: two
    // bytes of mark, two of 42, four of this offset.
    put32(8);
    put16(std::uint32_t(entries.size()));
    for (const Entry& e : entries) {
        put16(std::uint32_t(e.tag));
        put16(std::uint32_t(e.type));
        put32(e.count);
        if (e.type == 3) { // a short sits in the first half of the value field
            // Orientation 6 in big-endian is 00 06 00 00; written as a 32-bit value it would be 00
            // 00 00 06 and read back as 0.
            put16(e.value);
            put16(0);
        } else {
            put32(e.value);
        }
    }
    // No further directory follows.
    put32(0);
    return b;
}

Bytes oriented(const Bytes& jpeg, int orientation, bool little = false)
{
    // Another entry stands ahead of the orientation, so a reader has to step over it to find the
    // tag.
    return withApp1(jpeg, exif({{0x010F, 2, 1, 0}, {0x0112, 3, 1, std::uint32_t(orientation)}}, little));
}

cv::Mat openCvDecode(const Bytes& bytes)
{
    // With these flags OpenCV applies the EXIF orientation; IMREAD_UNCHANGED would not.
    return cv::imdecode(bytes, cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH);
}

void expectSamePixels(const cv::Mat& mine, const cv::Mat& theirs)
{
    // Checked first, since two empty images would otherwise pass as equal. Size and type come
    // before the norm, which throws when they differ. A failed ASSERT leaves only this helper, and
    // the calling test goes on.
    ASSERT_FALSE(theirs.empty());
    ASSERT_EQ(mine.size(), theirs.size());
    ASSERT_EQ(mine.type(), theirs.type());
    EXPECT_EQ(cv::norm(mine, theirs, cv::NORM_INF), 0);
}

TEST(JpegDecode, SamePixelsAsOpenCVForEveryKindOfStream)
{
    // None of these sides is a multiple of 8 or 16 (67 = 4 * 16 + 3, 257 = 16 * 16 + 1), so the
    // blocks at the right and bottom edges are partly filled.
    const cv::Mat colour = picture(67, 45, 3), grey = picture(67, 45, 1), wide = picture(333, 257, 3);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"4:2:0", encodeWith(colour, 2, 2)},
        {"4:2:2", encodeWith(colour, 2, 1)},
        {"4:4:0", encodeWith(colour, 1, 2)},
        {"4:4:4", encodeWith(colour, 1, 1)},
        {"grey", encodeWith(grey, 1, 1)},
        {"OpenCV's own, larger", encodeWithOpenCV(wide, {})},
        {"progressive", encodeWithOpenCV(wide, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"restart markers", encodeWithOpenCV(wide, {cv::IMWRITE_JPEG_RST_INTERVAL, 3})},
        {"optimised tables", encodeWithOpenCV(wide, {cv::IMWRITE_JPEG_OPTIMIZE, 1})},
        {"grey progressive", encodeWithOpenCV(picture(333, 257, 1), {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat mine = kestimage::decodeJpegChecked(c.bytes, "a.jpg");
        ASSERT_FALSE(mine.empty()); // decoded here, not left to OpenCV
        expectSamePixels(mine, openCvDecode(c.bytes));
    }
}

TEST(JpegDecode, TurnedByEveryOrientationAsOpenCVTurnsIt)
{
    const Bytes plain = encodeWith(picture(67, 45, 3), 2, 2);
    for (const bool little : {false, true})
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(std::to_string(orientation) + (little ? " little-endian" : " big-endian"));
            const Bytes bytes = oriented(plain, orientation, little);
            const cv::Mat mine = kestimage::decodeJpegChecked(bytes, "a.jpg");
            ASSERT_FALSE(mine.empty());
            EXPECT_EQ(mine.cols, orientation >= 5 ? 45 : 67); // turned a quarter from 5 on
            expectSamePixels(mine, openCvDecode(bytes));
        }
}

TEST(JpegDecode, LeavesToOpenCVWhatItCannotBeSureOf)
{
    const Bytes plain = encodeWith(picture(67, 45, 3), 2, 2);
    // The EXIF segment is put in first and the XMP one second, which leaves XMP in front.
    const Bytes xmpFirst =
        withApp1(oriented(plain, 6), {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'x', 'm', 'p', 0});
    // In the last case the directory offset is 200 while the whole payload is 14 bytes.
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"CMYK", encodeWith(picture(67, 45, 3), 1, 1, true)},
        {"an XMP segment before the EXIF one", xmpFirst},
        {"an orientation given twice", withApp1(plain, exif({{0x0112, 3, 1, 6}, {0x0112, 3, 1, 6}}, true))},
        {"an orientation as a long", withApp1(plain, exif({{0x0112, 4, 1, 6}}, true))},
        {"an orientation out of range", withApp1(plain, exif({{0x0112, 3, 1, 9}}, false))},
        {"a directory past its segment",
         withApp1(plain, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 200, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(kestimage::decodeJpegChecked(c.bytes, "a.jpg").empty());
        // Still read, by OpenCV, after the check.
        expectSamePixels(kestimage::decodeImage(c.bytes, "a.jpg"), openCvDecode(c.bytes));
    }
}

TEST(JpegDecode, RefusesDamageInTheCheckWords)
{
    const Bytes good = encodeWithOpenCV(picture(333, 257, 3), {});
    // The first half of the file closed with an end-of-image marker, so the stream ends formally
    // but lacks coded data.
    Bytes cut(good.begin(), good.begin() + long(good.size() / 2));
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    Bytes noise = good;
    for (size_t i = good.size() / 3; i < good.size() / 3 + 40; ++i)
        noise[i] = static_cast<unsigned char>(i * 37);
    Bytes badTable = good;
    // The first quantisation table's precision and index made nonsense.
    for (size_t i = 2; i + 4 < badTable.size(); ++i)
        if (badTable[i] == 0xFF && badTable[i + 1] == 0xDB) {
            // After the two marker bytes and two length bytes comes one byte with the precision in
            // its high half and the table index in its low half: here 3 and 7, where JPEG allows 0
            // to 1 and 0 to 3.
            badTable[i + 4] = 0x37;
            break;
        }
    for (const Bytes* damaged : {&cut, &noise, &badTable}) {
        // Both stay empty if nothing is thrown, and the search for the message below then fails.
        std::string checked, decoded;
        try {
            kestimage::checkJpegCodedData(*damaged, "a.jpg");
        } catch (const kestimage::IoError& e) {
            checked = e.what();
        }
        try {
            kestimage::decodeJpegChecked(*damaged, "a.jpg");
        } catch (const kestimage::IoError& e) {
            decoded = e.what();
        }
        EXPECT_NE(checked.find("damaged: the JPEG decoder says"), std::string::npos) << checked;
        EXPECT_EQ(decoded, checked);
        // The read refuses it in those words too.
        try {
            kestimage::decodeImage(*damaged, "a.jpg", kestimage::ReadLimits{});
            ADD_FAILURE() << "read";
        } catch (const kestimage::IoError& e) {
            EXPECT_EQ(e.what(), checked);
        }
    }
    // Damage accepted, the cut and noisy scans are read as the decoder
    // makes them.
    kestimage::ReadLimits accepting;
    // Only the two streams with damaged scans are tried, as the comparison needs OpenCV to make a
    // picture of them.
    accepting.acceptDamaged = true;
    expectSamePixels(kestimage::decodeImage(cut, "a.jpg", accepting), openCvDecode(cut));
    expectSamePixels(kestimage::decodeImage(noise, "a.jpg", accepting), openCvDecode(noise));
}

} // namespace
