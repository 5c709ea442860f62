// The file front end's reading and conversion of image files: any bytes, as a
// file of whatever format they claim to be, decoded, converted to each form a
// correction takes and back, and encoded again.
//
// Input: byte 0 picks the form (bits 0-1), the format written back (bits
// 2-3: png, tif, bmp, jpg) and the depths the correction takes (bit 4: 8-bit
// only, or 8-bit, 16-bit and float32); the rest is the file.
// The promises: a file is either refused with an IoError or decoded into an
// 8- or 16-bit (or float) image the tool can name; each form has the depth and
// channels it promises; putting a converted frame of a depth taken back gives
// the file's pixels exactly, a 16-bit one the same within the 8-bit scaling; the
// result encodes and decodes again to the same size.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "fuzz_support.hpp"
#include "image_io.hpp"

using kest::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    using kestimage::Input;
    const Input forms[] = {Input::Colour, Input::Planes, Input::Pixels, Input::AsRead};
    const char* formats[] = {".png", ".tif", ".bmp", ".jpg"};
    const Input input = forms[data[0] & 3];
    const std::string format = formats[(data[0] >> 2) & 3];
    const std::vector<int> depths =
        (data[0] & 16) ? std::vector<int>{CV_8U, CV_16U, CV_32F} : std::vector<int>{CV_8U};
    const std::vector<unsigned char> bytes(data + 1, data + size);

    cv::Mat pixels;
    try {
        // At the tool's own limits (sizes from the header, damage refused):
        // what the fuzzer explores is what the tool reads.
        pixels = kestimage::decodeImage(bytes, "fuzz", kestimage::ReadLimits{});
    } catch (const kestimage::IoError&) {
        return 0;
    }
    check(!pixels.empty() && pixels.dims == 2, "a decoded file has pixels");

    kestimage::Converted converted;
    const cv::Mat working = kestimage::workingDepth(pixels);
    const int depth = working.depth();
    const bool kept = std::find(depths.begin(), depths.end(), depth) != depths.end();
    try {
        converted = kestimage::convertForCorrection(pixels, input, depths, "fuzz");
    } catch (const kestimage::IoError&) {
        check(input != Input::AsRead, "every decoded frame is taken as it is");
        check(depth != CV_8U && depth != CV_16U && depth != CV_32F ? true : pixels.channels() > 4,
              "8-bit, 16-bit and float frames of up to four channels are taken");
        return 0;
    }
    const cv::Mat& image = converted.image;
    check(image.size() == pixels.size(), "conversion keeps the size");
    check(image.isContinuous(), "a converted frame is one block");
    const int colours =
        pixels.channels() == 2 || pixels.channels() == 4 ? pixels.channels() - 1 : pixels.channels();
    const int taken = kept ? depth : CV_8U;
    switch (input) {
    case Input::Colour: check(image.type() == CV_MAKETYPE(taken, 3), "the colour form is BGR"); break;
    case Input::Planes:
        check(image.type() == CV_MAKETYPE(taken, colours), "the planes form drops alpha only");
        break;
    case Input::Pixels:
        check(image.type() == CV_MAKETYPE(taken, pixels.channels()), "the pixels form keeps channels");
        break;
    case Input::AsRead: check(image.type() == working.type(), "as read is as read"); break;
    }
    check(converted.scaled == (input != Input::AsRead && !kept && depth != CV_8U),
          "precision is reduced only where the depth is not taken");

    const cv::Mat restored = kestimage::restoreFromCorrection(converted, image);
    check(restored.size() == pixels.size() && restored.type() == working.type(),
          "restored into the file's form");
    if (!converted.scaled) {
        // NaN samples, which float TIFF may hold, compare as they are.
        cv::Mat differ;
        cv::compare(restored, working, differ, cv::CMP_NE);
        cv::Mat nan;
        if (depth == CV_32F) {
            cv::compare(working, working, nan, cv::CMP_NE);
            differ &= ~nan;
        }
        check(cv::countNonZero(differ.reshape(1)) == 0, "a frame of a depth taken comes back exactly");
    } else if (depth == CV_16U) {
        // One step of the 8-bit scale, rounded twice; alpha only at 1/257.
        const double step = (converted.high - converted.low) / 255.0;
        check(cv::norm(restored, working, cv::NORM_INF) <= std::max(step, 257.0 / 2) + 1,
              "a 16-bit frame comes back within a step of its 8-bit scale");
    }

    if (restored.depth() != CV_8U && restored.depth() != CV_16U)
        return 0;
    std::string note;
    std::vector<unsigned char> encoded;
    try {
        encoded = kestimage::encodeImage(restored, format, note);
    } catch (const kestimage::IoError&) {
        return 0; // a format that does not take these channels
    }
    const cv::Mat again = kestimage::decodeImage(encoded, "encoded");
    check(again.size() == restored.size(), "what the tool writes reads back at its size");
    return 0;
}
