// denoise: the switching median filter for impulse noise, channel by channel.
#include <cstdio>

#include "filters/filters.hpp"

#include "subcommand.hpp"

namespace kestimage {

namespace {

Outcome denoise(Frame& frame, CKestImage&, Record& record)
{
    cv::Mat& image = frame.image;
    if (image.cols < 5 || image.rows < 5)
        record.warnings.push_back("left as it is: the filter needs at least 5 × 5 pixels");
    const cv::Mat before = image.clone();
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    for (cv::Mat& plane : planes)
        kest::switchingMedianFilter(plane);
    cv::merge(planes, image);
    cv::Mat changed;
    cv::compare(before.reshape(1), image.reshape(1), changed, cv::CMP_NE);
    const int replaced = cv::countNonZero(changed);
    record.fields["samples_replaced"] = replaced;
    char text[96];
    std::snprintf(text, sizeof text, "%d samples replaced (%.2f %%)", replaced,
                  100.0 * replaced / changed.total());
    record.summary = text;
    return {};
}

} // namespace

Subcommand denoiseSubcommand()
{
    Subcommand s;
    s.name = "denoise";
    s.description =
        "Impulse noise: isolated black or white samples replaced by a median (switching median filter)";
    s.example = "kestimage denoise speckled.png -o clean.png";
    s.input = Input::Planes;
    s.process = denoise;
    return s;
}

} // namespace kestimage
