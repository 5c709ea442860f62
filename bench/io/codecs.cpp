// Decode + encode of a list of image files through one I/O library, N files
// at a time (one thread each, the library itself kept to one thread), for
// the comparison in bench/io/README.md. Built by measure.sh with one of
// -DKEST_IO_OPENCV (imgcodecs, Exiv2 for the metadata), -DKEST_IO_OIIO or
// -DKEST_IO_VIPS.
//   codecs --version
//   codecs JOBS OUTPUT_FOLDER FILE...
// Each file is written to OUTPUT_FOLDER under its own name: JPEG at quality
// 95, TIFF uncompressed, with the metadata the library carries.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(KEST_IO_OPENCV)
#include <exiv2/exiv2.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
// Converts a list of images through the library chosen at compile time and prints its name, the
// thread count and the wall time. Each library branch supplies the same three pieces, kName,
// startUp() and convert(), and main() relies on nothing else from it. startUp() runs once before
// the threads exist; they then draw file indices from a shared atomic counter and call convert()
// until the list runs out.
static const char* kName = "opencv+exiv2";
static void startUp()
{
    cv::setNumThreads(0);
    // Exiv2 wants its XMP parser initialized before several threads use it.
    Exiv2::XmpParser::initialize();
}
static bool convert(const std::string& in, const std::string& out)
{
    // Keeps depth and channels as stored and applies no rotation from an orientation tag.
    const cv::Mat pixels = cv::imread(in, cv::IMREAD_UNCHANGED);
    if (pixels.empty())
        return false;
    // The length test keeps size() - 4 from wrapping below zero.
    const bool jpeg = out.size() > 4 && out.compare(out.size() - 4, 4, ".jpg") == 0;
    std::vector<int> parameters;
    if (jpeg)
        parameters = {cv::IMWRITE_JPEG_QUALITY, 95};
    else
        parameters = {cv::IMWRITE_TIFF_COMPRESSION, 1};
    if (!cv::imwrite(out, pixels, parameters))
        return false;
    try {
        auto source = Exiv2::ImageFactory::open(in);
        source->readMetadata();
        auto target = Exiv2::ImageFactory::open(out);
        target->readMetadata();
        Exiv2::ExifData exif = source->exifData();
        // In a TIFF the Image group also describes the file's own layout, so the source's entries
        // there are dropped, bar the six listed. erase returns the next iterator, so the loop
        // advances once either way.
        if (!jpeg) {
            // The TIFF's own structure tags stay those of the file written.
            for (auto it = exif.begin(); it != exif.end();)
                it = it->groupName() == "Image" && it->key() != "Exif.Image.XResolution" &&
                             it->key() != "Exif.Image.YResolution" &&
                             it->key() != "Exif.Image.ResolutionUnit" &&
                             it->key() != "Exif.Image.ImageDescription" && it->key() != "Exif.Image.Make" &&
                             it->key() != "Exif.Image.Model"
                         ? exif.erase(it)
                         : ++it;
            // Adds the written file's tags where the source left none, so a kept Make is not
            // replaced.
            for (const auto& datum : target->exifData())
                if (exif.findKey(Exiv2::ExifKey(datum.key())) == exif.end())
                    exif.add(datum);
        }
        target->setExifData(exif);
        target->setXmpData(source->xmpData());
        target->setIptcData(source->iptcData());
        if (source->iccProfileDefined())
            target->setIccProfile(*source->iccProfile());
        // The set calls change only memory; this writes the file.
        target->writeMetadata();
    } catch (const Exiv2::Error& e) {
        std::fprintf(stderr, "%s: %s\n", in.c_str(), e.what());
        return false;
    }
    return true;
}
#elif defined(KEST_IO_OIIO)
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imageio.h>
static const char* kName = "openimageio";
static void startUp()
{
    OIIO::attribute("threads", 1);
}
static bool convert(const std::string& in, const std::string& out)
{
    auto input = OIIO::ImageInput::open(in);
    if (!input)
        return false;
    OIIO::ImageSpec spec = input->spec();
    // Sized for the stored sample format, which read_image and write_image are also given, so no
    // conversion takes place.
    std::vector<unsigned char> pixels(spec.image_bytes());
    if (!input->read_image(0, 0, 0, spec.nchannels, spec.format, pixels.data()))
        return false;
    input->close();
    auto output = OIIO::ImageOutput::create(out);
    if (!output)
        return false;
    const bool jpeg = out.size() > 4 && out.compare(out.size() - 4, 4, ".jpg") == 0;
    if (jpeg)
        spec.attribute("Compression", "jpeg:95");
    else
        spec.attribute("Compression", "none");
    if (!output->open(out, spec) || !output->write_image(spec.format, pixels.data()))
        return false;
    // Closing can still fail while finishing the file, so its result counts.
    return output->close();
}
#elif defined(KEST_IO_VIPS)
#include <vips/vips.h>
static const char* kName = "libvips";
static void startUp()
{
    if (VIPS_INIT("codecs"))
        std::exit(1);
    vips_concurrency_set(1);
    // Turns off the operation cache, so no results are held between files.
    vips_cache_set_max(0);
}
static bool convert(const std::string& in, const std::string& out)
{
    // Sequential access streams the pixels during the save, so a decoding error may only surface
    // there.
    VipsImage* image = vips_image_new_from_file(in.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!image)
        return false;
    const bool jpeg = out.size() > 4 && out.compare(out.size() - 4, 4, ".jpg") == 0;
    const int failed =
        jpeg ? vips_jpegsave(image, out.c_str(), "Q", 95, nullptr)
             : vips_tiffsave(image, out.c_str(), "compression", VIPS_FOREIGN_TIFF_COMPRESSION_NONE, nullptr);
    g_object_unref(image);
    // Frees libvips' data for the calling thread, which libvips did not create itself.
    vips_thread_shutdown();
    return failed == 0;
}
#else
#error "choose a library: -DKEST_IO_OPENCV, -DKEST_IO_OIIO or -DKEST_IO_VIPS"
#endif

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", kName);
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: codecs JOBS OUTPUT_FOLDER FILE...\n");
        return 2;
    }
    startUp();
    const int jobs = std::atoi(argv[1]);
    const std::string folder = argv[2];
    std::vector<std::string> files(argv + 3, argv + argc);
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j)
        threads.emplace_back([&] {
            // next++ hands each index to exactly one thread. With 5 files and 2 threads, the
            // indices 5 and 6 end the loops.
            for (size_t i; (i = next++) < files.size();) {
                const std::string& in = files[i];
                // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, keeping the
                // whole name. Folders are dropped, so input file names must be distinct.
                const std::string out = folder + "/" + in.substr(in.find_last_of('/') + 1);
                if (!convert(in, out)) {
                    std::fprintf(stderr, "%s: failed\n", in.c_str());
                    ++failures;
                }
            }
        });
    // Joining first means that the time covers all the work and the failure count is final.
    for (auto& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %d %.3f\n", kName, jobs, seconds);
    return failures ? 1 : 0;
}
