// The tone tables applied to a frame, in one order for every host.
#include <opencv2/imgproc.hpp>

#include "tone/tone.hpp"

namespace kest {

void applyToneTables(cv::Mat& image, const ToneTables& tables, bool redFirst)
{
    CV_Assert(image.depth() == CV_8U && (image.channels() == 1 || image.channels() == 3));
    CV_Assert(!tables.saturation || tables.saturation->size() == kSaturationTableSize);
    const int channels = image.channels();
    // The per-sample tables compose into one table per channel: gains, then
    // gamma, then contrast.
    const std::optional<std::array<unsigned char, 256>>* gains[3] = {&tables.gainBlue, &tables.gainGreen,
                                                                     &tables.gainRed};
    if (redFirst)
        std::swap(gains[0], gains[2]);
    cv::Mat lut(1, 256, CV_8UC(channels));
    for (int c = 0; c < channels; ++c)
        for (int level = 0; level < 256; ++level) {
            int v = level;
            if (channels == 3 && *gains[c])
                v = (**gains[c])[v];
            if (tables.gamma)
                v = (*tables.gamma)[v];
            if (tables.contrast)
                v = (*tables.contrast)[v];
            lut.ptr()[level * channels + c] = static_cast<unsigned char>(v);
        }
    cv::LUT(image, lut, image);
    if (channels != 3 || !tables.saturation)
        return;
    // Saturation last, each pixel's row of the table chosen by its grey level
    // after the other tables (grey is the same from either colour order).
    cv::Mat grey;
    cv::cvtColor(image, grey, redFirst ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY);
    const unsigned char* table = tables.saturation->data();
    for (int y = 0; y < image.rows; ++y) {
        unsigned char* pixel = image.ptr(y);
        const unsigned char* level = grey.ptr(y);
        for (int x = 0; x < image.cols; ++x, pixel += 3) {
            const unsigned char* row = table + level[x] * 256;
            pixel[0] = row[pixel[0]];
            pixel[1] = row[pixel[1]];
            pixel[2] = row[pixel[2]];
        }
    }
}

} // namespace kest
