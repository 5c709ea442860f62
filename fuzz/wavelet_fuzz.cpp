// The wavelet transform, its inverse and the band filter (private methods,
// walked in cache-friendly column strips) against a plain version that takes
// one row and one column at a time, on any size and level count: bit for bit
// the same coefficients, the same samples back, and untouched images where
// the transform does not fit (sides not multiples of 2^L, or exactly 2^L).
#include <opencv2/core.hpp>

#include "fuzz_support.hpp"
#include "wavelet/reference.hpp"
#include "wavelet/wavelet.hpp"

using kest::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kest::fuzz::Reader in(data, size);
    const int levels = in.byte() % 7;
    // Sides often a multiple of 2^levels, so that the transform runs.
    const uint8_t shape = in.byte();
    const int unit = shape & 1 ? 1 << levels : 1;
    const int width = unit * (1 + in.byte() % (256 / unit + 1));
    const int height = unit * (1 + in.byte() % (256 / unit + 1));
    if (static_cast<size_t>(width) * height > 1 << 16)
        return 0;
    // Samples as the background correction makes them (levels - 128), with
    // fractions, so that rounding differences show.
    const uint8_t* bytes = in.rest();
    const size_t n = in.restSize();
    cv::Mat image(height, width, CV_32FC1);
    size_t k = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x, k += 2) {
            const int whole = n ? bytes[k % n] : static_cast<int>(k * 13 % 256);
            const int fraction = n ? bytes[(k + 1) % n] : 0;
            image.at<float>(y, x) = static_cast<float>(whole - 128) + static_cast<float>(fraction) / 256.0f;
        }

    cv::Mat fast = image.clone(), plain = image.clone();
    kest::forwardTransform(fast, levels);
    kest::reference::dwt(plain, levels);
    check(kest::reference::sameBits(fast, plain),
          "the forward transform gives the plain version's coefficients");
    if (!kest::reference::fits(image, levels))
        check(kest::reference::sameBits(fast, image), "a size the transform does not fit is left unchanged");

    cv::Mat band = fast.clone(), plainBand = plain.clone();
    kest::flattenApproximation(band, levels);
    kest::reference::flatten(plainBand, levels);
    check(kest::reference::sameBits(band, plainBand), "the band filter gives the plain version's band");

    kest::inverseTransform(fast, levels);
    kest::reference::idwt(plain, levels);
    check(kest::reference::sameBits(fast, plain), "the inverse transform gives the plain version's samples");
    return 0;
}
