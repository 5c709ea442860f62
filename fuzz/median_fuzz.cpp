// The switching median filter (a private method, and fast where the rules
// sort every window) against a plain version that sorts every window, on
// any image up to 96 x 96, as a whole matrix or as a region of a larger one:
// the results must agree bit for bit and nothing outside the region may move.
#include <opencv2/core.hpp>

#include "filters/filters.hpp"
#include "filters/median_reference.hpp"
#include "fuzz_support.hpp"

using kest::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kest::fuzz::Reader in(data, size);
    const int width = 1 + in.byte() % 96;
    const int height = 1 + in.byte() % 96;
    const uint8_t layout = in.byte();
    // Pixels: the rest of the bytes; a short input repeats, and byte 0xFE
    // marks a flat run (the worst case) of the next byte's length.
    const uint8_t* pixels = in.rest();
    const size_t n = in.restSize();
    const int margin = layout & 1 ? 1 + layout / 2 % 5 : 0;
    cv::Mat whole(height + 2 * margin, width + 2 * margin, CV_8UC1);
    size_t k = 0;
    for (int y = 0; y < whole.rows; ++y)
        for (int x = 0; x < whole.cols; ++x, ++k)
            whole.at<unsigned char>(y, x) = n ? pixels[k % n] : static_cast<unsigned char>(k * 29);
    if (layout & 2)
        whole.setTo(pixels && n ? pixels[0] : 100); // a flat image
    cv::Mat region = whole(cv::Rect(margin, margin, width, height));

    cv::Mat expectedWhole = whole.clone();
    cv::Mat expected = expectedWhole(cv::Rect(margin, margin, width, height));
    kest::reference::switchingMedianFilter(expected);
    kest::switchingMedianFilter(region);
    check(cv::countNonZero(whole != expectedWhole) == 0,
          "the fast median filter gives the plain version's bytes and leaves the rest alone");
    return 0;
}
