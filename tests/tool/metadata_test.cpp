// The tool keeps what a file says about its frame: colour profile,
// resolution, EXIF (turned upright where the pixels were), XMP, description
// and PNG text go from every input to its output, checked with Exiv2 and on
// the files' own bytes; JPEG quality and PNG compression are the user's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_io.hpp"
#include "metadata.hpp"
#include "tool/tool_harness.hpp"

namespace {

using kest::testing::slurp;
using kestimage::Metadata;
using kestimage::Resolution;
using Bytes = std::vector<unsigned char>;

const std::string kOmeXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><OME xmlns=\"http://www.openmicroscopy.org/"
    "Schemas/OME/2016-06\"><Image ID=\"Image:0\"><Pixels PhysicalSizeX=\"0.65\"/>"
    "</Image></OME>";
const std::string kXmp = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                         "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt>"
                         "<rdf:li xml:lang=\"x-default\">slide 7</rdf:li></rdf:Alt></dc:title>"
                         "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// A made-up ICC profile: the tool carries its bytes, it never reads them.
// Its header is a display profile's and its tag table empty, so that the
// PNG codec takes it without a warning (one printed from a worker while the
// tool prints its notes would fall in the middle of them); the bytes after
// the table are made up.
Bytes iccProfile()
{
    Bytes icc(560);
    for (size_t i = 132; i < icc.size(); ++i)
        icc[i] = static_cast<unsigned char>(i * 7 + 3);
    icc[0] = 0, icc[1] = 0, icc[2] = 0x02, icc[3] = 0x30; // its size, 560
    icc[8] = 2;                                           // version 2
    std::copy_n("mntr", 4, icc.begin() + 12);
    std::copy_n("RGB ", 4, icc.begin() + 16);
    std::copy_n("XYZ ", 4, icc.begin() + 20);
    std::copy_n("acsp", 4, icc.begin() + 36);
    // The D50 illuminant, as s15Fixed16 numbers.
    const unsigned char d50[12] = {0, 0, 0xf6, 0xd6, 0, 1, 0, 0, 0, 0, 0xd3, 0x2d};
    std::copy_n(d50, 12, icc.begin() + 68);
    return icc;
}

// An EXIF block (little-endian TIFF structure) with the orientation and a
// camera model.
Bytes exifBlock(int orientation)
{
    Exiv2::ExifData exif;
    exif["Exif.Image.Orientation"] = uint16_t(orientation);
    exif["Exif.Image.Model"] = "Test camera";
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 125);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    return Bytes(blob.begin(), blob.end());
}

bool contains(const Bytes& bytes, const Bytes& part)
{
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

bool contains(const Bytes& bytes, const std::string& part)
{
    return contains(bytes, Bytes(part.begin(), part.end()));
}

Bytes fileBytes(const std::filesystem::path& path)
{
    const std::string text = slurp(path);
    return Bytes(text.begin(), text.end());
}

// A frame with detail enough for every correction, 8 or 16 bits.
cv::Mat frame(int depth)
{
    cv::Mat image(280, 320, CV_8UC3);
    cv::randu(image, 40, 220);
    if (depth == CV_16U)
        image.convertTo(image, CV_16U, 257.0);
    return image;
}

// What a microscope's 16-bit TIFF carries: a profile, XMP, EXIF (upright),
// an OME-XML description and the resolution given.
Metadata microscopeTiff(const Resolution& resolution)
{
    Metadata tiff;
    tiff.icc = iccProfile();
    tiff.xmp = kXmp;
    tiff.exif = exifBlock(1);
    tiff.description = kOmeXml;
    tiff.resolution = resolution;
    return tiff;
}

class Metadata_ : public kest::testing::ToolFolder
{
protected:
    // The file `name` with the frame and `metadata` put in by the front end.
    std::string writeWith(const std::string& name, const cv::Mat& image, const Metadata& metadata)
    {
        kestimage::WriteOptions options;
        options.metadata = &metadata;
        std::vector<std::string> dropped;
        kestimage::writeImage(path(name).string(), image, kestimage::Overwrite::Replace, options, dropped);
        EXPECT_TRUE(dropped.empty()) << name;
        return name;
    }
};

struct Case {
    const char* input;
    int depth;
};

// Every correction on JPEG, PNG and 16-bit TIFF files, each output checked
// for every kind of metadata its format holds.
TEST_F(Metadata_, EverySubcommandKeepsItOnEveryFormat)
{
    const Bytes icc = iccProfile();
    Metadata metadata;
    metadata.icc = icc;
    metadata.xmp = kXmp;
    metadata.exif = exifBlock(6);
    metadata.resolution = {300, 300, Resolution::Unit::Inch};
    Metadata tiff = metadata;
    tiff.description = kOmeXml;
    tiff.exif = exifBlock(1);
    tiff.resolution = {15385, 15385, Resolution::Unit::Centimetre};
    Metadata png = tiff;
    png.text = {{"Comment", "stained with DAPI"}, {"Author", "J\xC3\xA9r\xC3\xB4me"}};
    writeWith("in.jpg", frame(CV_8U), metadata);
    writeWith("in.tif", frame(CV_16U), tiff);
    writeWith("in.png", frame(CV_16U), png);

    const std::vector<std::string> subcommands = {"balance",          "background", "flatfield",
                                                  "smooth",           "denoise",    "flip --horizontal",
                                                  "tone --gamma 1.2", "spectrum"};
    for (const std::string& input : {std::string("in.jpg"), std::string("in.tif"), std::string("in.png")}) {
        const std::string extension = input.substr(input.find('.'));
        for (const std::string& subcommand : subcommands) {
            SCOPED_TRACE(subcommand + " " + input);
            const std::string output = "out" + extension;
            const auto result = run(subcommand + " " + input + " -o " + output + " -f -q");
            ASSERT_EQ(result.code, 0) << result.err;
            const Bytes bytes = fileBytes(path(output));
            auto image = Exiv2::ImageFactory::open(path(output).string());
            image->readMetadata();
            ASSERT_TRUE(image->iccProfileDefined());
            EXPECT_EQ(
                Bytes(image->iccProfile()->pData_, image->iccProfile()->pData_ + image->iccProfile()->size_),
                icc);
            EXPECT_NE(image->xmpPacket().find("slide 7"), std::string::npos);
            const Exiv2::ExifData& exif = image->exifData();
            const auto model = exif.findKey(Exiv2::ExifKey("Exif.Image.Model"));
            ASSERT_NE(model, exif.end());
            EXPECT_EQ(model->toString(), "Test camera");
            const auto exposure = exif.findKey(Exiv2::ExifKey("Exif.Photo.ExposureTime"));
            ASSERT_NE(exposure, exif.end());
            EXPECT_EQ(exposure->toString(), "1/125");
            // The JPEG's pixels were turned upright on reading: its tag says so.
            const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
            ASSERT_NE(orientation, exif.end());
            EXPECT_EQ(orientation->toLong(), 1);
            const Metadata kept = kestimage::readMetadata(bytes,
                                                          extension == ".jpg"   ? "JPEG"
                                                          : extension == ".tif" ? "TIFF"
                                                                                : "PNG",
                                                          false);
            if (extension == ".jpg") {
                EXPECT_EQ(read(output).cols, 280); // turned a quarter
                // JFIF density: units 1 (per inch), 300 x 300.
                EXPECT_TRUE(contains(bytes, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 1, 0x01, 0x2C, 0x01, 0x2C}));
                EXPECT_TRUE(contains(bytes, icc)); // one APP2 segment, verbatim
            } else {
                EXPECT_EQ(kept.description, kOmeXml);
                EXPECT_EQ(kept.resolution.unit, Resolution::Unit::Centimetre);
                EXPECT_EQ(kept.resolution.x, 15385);
                EXPECT_EQ(kept.resolution.y, 15385);
            }
            if (extension == ".tif") {
                EXPECT_TRUE(contains(bytes, kOmeXml));
                EXPECT_TRUE(contains(bytes, icc));
                EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.ImageDescription"))->toString(), kOmeXml);
            }
            if (extension == ".png") {
                // pHYs: 1538500 per metre both ways.
                EXPECT_TRUE(
                    contains(bytes, Bytes{'p', 'H', 'Y', 's', 0, 0x17, 0x79, 0xC4, 0, 0x17, 0x79, 0xC4, 1}));
                EXPECT_EQ(kept.text, png.text);
            }
        }
    }
}

// Between formats, what the output cannot hold is said once per run, and
// what it can is kept.
TEST_F(Metadata_, WhatAFormatCannotHoldIsSaidOnce)
{
    Metadata png;
    png.icc = iccProfile();
    png.text = {{"Comment", "kept in a PNG only"}};
    png.resolution = {300, 300, Resolution::Unit::Inch};
    writeWith("a.png", frame(CV_8U), png);
    writeWith("b.png", frame(CV_8U), png);
    auto result = run("smooth a.png b.png -o out --format bmp");
    ASSERT_EQ(result.code, 0) << result.err;
    const std::string note =
        "note: .bmp files cannot hold the inputs' ICC profile, resolution, text chunks: left "
        "out of the outputs\n";
    EXPECT_NE(result.err.find(note), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(note), result.err.rfind(note)) << result.err;

    result = run("smooth a.png -o a.jpg");
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_NE(result.err.find(".jpg files cannot hold the inputs' text chunks"), std::string::npos)
        << result.err;
    EXPECT_TRUE(contains(fileBytes(path("a.jpg")), png.icc));

    result = run("smooth a.png -o plain.png");
    ASSERT_EQ(result.code, 0);
    EXPECT_EQ(result.err.find("cannot hold"), std::string::npos) << result.err;
}

// From one format to another: a 16-bit TIFF's profile, EXIF, XMP, OME-XML
// and resolution go into a JPEG's segments and a PNG's chunks.
TEST_F(Metadata_, AcrossFormats)
{
    Metadata tiff = microscopeTiff({300, 300, Resolution::Unit::Inch});
    writeWith("in.tif", frame(CV_16U), tiff);
    for (const std::string& output : {std::string("out.jpg"), std::string("out.png")}) {
        SCOPED_TRACE(output);
        const auto result = run("smooth in.tif -o " + output);
        ASSERT_EQ(result.code, 0) << result.err;
        EXPECT_EQ(result.err.find("cannot hold"), std::string::npos) << result.err;
        const bool jpeg = output == "out.jpg";
        const Metadata kept = kestimage::readMetadata(fileBytes(path(output)), jpeg ? "JPEG" : "PNG", false);
        EXPECT_EQ(kept.icc, tiff.icc);
        EXPECT_NE(kept.xmp.find("slide 7"), std::string::npos); // as Exiv2 wrote it into the TIFF
        EXPECT_EQ(kept.description, kOmeXml);
        // A PNG's is per metre: 11811, read as per centimetre.
        EXPECT_EQ(kept.resolution.unit, jpeg ? Resolution::Unit::Inch : Resolution::Unit::Centimetre);
        EXPECT_EQ(kept.resolution.x, jpeg ? 300 : 118.11);
        auto image = Exiv2::ImageFactory::open(path(output).string());
        image->readMetadata();
        const auto model = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Model"));
        ASSERT_NE(model, image->exifData().end());
        EXPECT_EQ(model->toString(), "Test camera");
    }
    // A TIFF's resolution, written in whole samples by the encoder, stays
    // what it was: 0.65 micrometre pixels.
    tiff.resolution = {15384.615, 15384.615, Resolution::Unit::Centimetre};
    writeWith("fine.tif", frame(CV_16U), tiff);
    ASSERT_EQ(run("flip --vertical fine.tif -o flipped.tif").code, 0);
    const Metadata kept = kestimage::readMetadata(fileBytes(path("flipped.tif")), "TIFF", false);
    EXPECT_EQ(kept.resolution.x, 15384.615);
    EXPECT_EQ(kept.resolution.y, 15384.615);
}

// A grey 8-bit TIFF of 4 x 4 samples, little-endian and uncompressed, whose
// resolution is the unsigned rational numerator / denominator per
// centimetre.
Bytes tiffWithResolution(std::uint32_t numerator, std::uint32_t denominator)
{
    Bytes b;
    auto u16 = [&](unsigned v) {
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    const std::uint32_t entries = 11, directory = 8, rationals = directory + 2 + entries * 12 + 4;
    const std::uint32_t pixels = rationals + 16;
    b = {'I', 'I'};
    u16(42);
    u32(directory);
    u16(entries);
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        u32(value);
    };
    entry(256, 3, 1, 4);             // width
    entry(257, 3, 1, 4);             // height
    entry(258, 3, 1, 8);             // bits per sample
    entry(259, 3, 1, 1);             // no compression
    entry(262, 3, 1, 1);             // black is zero
    entry(273, 4, 1, pixels);        // strip offset
    entry(278, 3, 1, 4);             // rows per strip
    entry(279, 4, 1, 16);            // strip bytes
    entry(282, 5, 1, rationals);     // x resolution
    entry(283, 5, 1, rationals + 8); // y resolution
    entry(296, 3, 1, 3);             // per centimetre
    u32(0);
    for (int k = 0; k < 2; ++k) {
        u32(numerator);
        u32(denominator);
    }
    for (int k = 0; k < 16; ++k)
        b.push_back(static_cast<unsigned char>(16 * k));
    return b;
}

TEST_F(Metadata_, ATiffResolutionWhoseNumeratorNeedsAllThirtyTwoBitsIsKept)
{
    // 0.65 micrometre pixels as a writer with 32-bit rationals puts them:
    // 4294967295 / 279173 samples per unit.
    const Bytes tiff = tiffWithResolution(4294967295u, 279173u);
    {
        std::ofstream out(path("wide.tif"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(tiff.data()), std::streamsize(tiff.size()));
    }
    ASSERT_EQ(run("flip --vertical wide.tif -o flipped-wide.tif").code, 0);
    const Metadata kept = kestimage::readMetadata(fileBytes(path("flipped-wide.tif")), "TIFF", false);
    EXPECT_EQ(kept.resolution.unit, Resolution::Unit::Centimetre);
    EXPECT_NEAR(kept.resolution.x, 4294967295.0 / 279173.0, 1e-6);
    EXPECT_NEAR(kept.resolution.y, 4294967295.0 / 279173.0, 1e-6);
}

// Each page's x resolution of a classic TIFF, in the order of its
// directories (0 for a page without one).
std::vector<double> pageResolutions(const Bytes& tiff)
{
    const bool little = tiff.at(0) == 'I';
    auto get = [&](size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int k = 0; k < bytes; ++k)
            v |= std::uint32_t(tiff.at(at + size_t(little ? k : bytes - 1 - k))) << (8 * k);
        return v;
    };
    std::vector<double> found;
    for (size_t ifd = get(4, 4); ifd != 0 && found.size() < 16;) {
        const unsigned entries = get(ifd, 2);
        double x = 0;
        for (unsigned i = 0; i < entries; ++i) {
            const size_t at = ifd + 2 + 12 * size_t(i);
            if (get(at, 2) == 282 && get(at + 2, 2) == 5)
                x = double(get(get(at + 8, 4), 4)) / get(get(at + 8, 4) + 4, 4);
        }
        found.push_back(x);
        ifd = get(ifd + 2 + 12 * size_t(entries), 4);
    }
    return found;
}

// A multi-page TIFF's metadata go to its output: the first page's
// profile, EXIF, XMP and OME-XML, the exact resolution on every page.
TEST_F(Metadata_, AMultiPageTiffKeepsItsMetadata)
{
    const Metadata tiff = microscopeTiff({15384.6, 15384.6, Resolution::Unit::Centimetre});
    const cv::Mat first = frame(CV_16U);
    cv::Mat second;
    cv::flip(first, second, 1);
    std::vector<std::string> dropped;
    kestimage::writePages(path("pages.tif").string(), {first, second}, kestimage::Overwrite::Replace, &tiff,
                          dropped);
    ASSERT_TRUE(dropped.empty());
    writeWith("first.tif", first, tiff);
    const auto result = run("smooth pages.tif first.tif -o out");
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err.find("metadata"), std::string::npos) << result.err;

    const Bytes bytes = fileBytes(path("out/pages.tif"));
    const Metadata kept = kestimage::readMetadata(bytes, "TIFF", false);
    EXPECT_EQ(kept.icc, tiff.icc);
    EXPECT_EQ(kept.description, kOmeXml);
    EXPECT_NE(kept.xmp.find("slide 7"), std::string::npos);
    EXPECT_EQ(kept.exif, kestimage::readMetadata(fileBytes(path("out/first.tif")), "TIFF", false).exif);
    EXPECT_EQ(kept.resolution.unit, Resolution::Unit::Centimetre);
    const std::vector<double> resolutions = pageResolutions(bytes);
    ASSERT_EQ(resolutions.size(), 2u);
    for (const double x : resolutions)
        EXPECT_NEAR(x, 15384.6, 1e-6);
    // The pixels are the pages' own, as a file of one page gives them.
    std::vector<cv::Mat> pages;
    ASSERT_TRUE(cv::imreadmulti(path("out/pages.tif").string(), pages, cv::IMREAD_UNCHANGED));
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(cv::norm(pages[0], read("out/first.tif"), cv::NORM_INF), 0);
}

// The JPEG quality: the input's own by default (estimated exactly for the
// IJG scaling of the tables), else 95, or the user's; PNG compression is
// the user's, 0 to 9.
TEST_F(Metadata_, JpegQualityAndPngCompression)
{
    cv::Mat image(256, 320, CV_8UC3);
    cv::randu(image, 0, 255);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 0);
    for (int quality : {30, 75, 90}) {
        write("q.jpg", image, {cv::IMWRITE_JPEG_QUALITY, quality});
        EXPECT_EQ(kestimage::readMetadata(fileBytes(path("q.jpg")), "JPEG", true).jpegQuality, quality);
        ASSERT_EQ(run("flip --horizontal q.jpg -o kept.jpg -f -q").code, 0);
        EXPECT_EQ(kestimage::readMetadata(fileBytes(path("kept.jpg")), "JPEG", true).jpegQuality, quality);
    }
    ASSERT_EQ(run("flip --horizontal q.jpg -o low.jpg --quality 20 -q").code, 0);
    ASSERT_EQ(run("flip --horizontal q.jpg -o high.jpg --quality 98 -q").code, 0);
    EXPECT_EQ(kestimage::readMetadata(fileBytes(path("low.jpg")), "JPEG", true).jpegQuality, 20);
    EXPECT_LT(std::filesystem::file_size(path("low.jpg")) * 3, std::filesystem::file_size(path("high.jpg")));
    write("p.png", image);
    ASSERT_EQ(run("flip --horizontal p.png -o fromPng.jpg -q").code, 0);
    EXPECT_EQ(kestimage::readMetadata(fileBytes(path("fromPng.jpg")), "JPEG", true).jpegQuality, 95);

    ASSERT_EQ(run("flip --horizontal p.png -o none.png --compression 0 -q").code, 0);
    ASSERT_EQ(run("flip --horizontal p.png -o most.png --compression 9 -q").code, 0);
    EXPECT_GT(std::filesystem::file_size(path("none.png")), size_t(256 * 320 * 3));
    EXPECT_LT(std::filesystem::file_size(path("most.png")), std::filesystem::file_size(path("none.png")));
    EXPECT_TRUE(cv::countNonZero(read("none.png").reshape(1) != read("most.png").reshape(1)) == 0);
    for (const char* refused : {"--compression 10", "--compression -1", "--quality 0", "--quality 101"}) {
        const auto result = run(std::string("flip --horizontal p.png -o x.png ") + refused);
        EXPECT_EQ(result.code, 2) << refused;
        EXPECT_NE(result.err.find("not in range"), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(path("x.png")));
    }
}

} // namespace

namespace {

// OpenCV's codecs (and the hundred libraries they bring) are loaded by the
// first image read, not by a command that reads none.
TEST_F(Metadata_, TheCodecsAreLoadedOnlyToReadOrWriteImages)
{
    write("in.png", frame(CV_8U));
    // The loader's report of each process goes to a file of its own, PREFIX.PID.
    auto loaded = [&](const std::string& arguments, const std::string& prefix) {
        ::setenv("LD_DEBUG", "files", 1);
        ::setenv("LD_DEBUG_OUTPUT", path(prefix).c_str(), 1);
        const auto result = run(arguments);
        ::unsetenv("LD_DEBUG");
        ::unsetenv("LD_DEBUG_OUTPUT");
        EXPECT_EQ(result.code, 0) << arguments << ": " << result.err;
        std::string report;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path().filename().string().rfind(prefix + ".", 0) == 0)
                report += slurp(entry.path());
        return report;
    };
    const std::string version = loaded("--version", "version");
    const std::string flip = loaded("flip --horizontal in.png -o out.png", "flip");
    EXPECT_NE(version.find("libopencv_core"), std::string::npos); // the report is there
    EXPECT_EQ(version.find("libopencv_imgcodecs"), std::string::npos);
    EXPECT_EQ(version.find("libgdal"), std::string::npos);
    EXPECT_NE(flip.find("libopencv_imgcodecs"), std::string::npos);
}

} // namespace
