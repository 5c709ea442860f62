// The smoothing filters as operations: the sawtooth removal ("smooth") and the
// switching median filter ("denoise").
#include <cstdio>

#include "filters/filters.hpp"

namespace kest {

namespace {

Report smoothFrame(OperationFrame& frame, const OptionValues&, const Resources&)
{
    if (!isSawtoothChannelCount(frame.image.channels()))
        return Report::failed(std::to_string(frame.image.channels()) +
                              " channels are not smoothed: grey, colour or colour with alpha only");
    dispelSawtooth(frame.image);
    return {};
}

Report denoiseFrame(OperationFrame& frame, const OptionValues&, const Resources&)
{
    cv::Mat& image = frame.image;
    Report report;
    if (image.cols < 5 || image.rows < 5)
        report.warnings.push_back("left as it is: the filter needs at least 5 × 5 pixels");
    const cv::Mat before = image.clone();
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    for (cv::Mat& plane : planes)
        switchingMedianFilter(plane);
    cv::merge(planes, image);
    cv::Mat changed;
    cv::compare(before.reshape(1), image.reshape(1), changed, cv::CMP_NE);
    const int replaced = cv::countNonZero(changed);
    report.set("samples_replaced", replaced);
    char text[96];
    std::snprintf(text, sizeof text, "%d samples replaced (%.2f %%)", replaced,
                  100.0 * replaced / changed.total());
    report.summary = text;
    return report;
}

} // namespace

Operation smoothOperation()
{
    Operation operation;
    operation.name = "smooth";
    operation.summary = "Sawtooth removal: softens jagged edges with a light 3 x 3 blur (alpha included)";
    operation.input = InputForm::Pixels;
    operation.run = smoothFrame;
    return operation;
}

Operation denoiseOperation()
{
    Operation operation;
    operation.name = "denoise";
    operation.summary =
        "Impulse noise: isolated black or white samples replaced by a median (switching median filter)";
    operation.input = InputForm::Planes;
    operation.run = denoiseFrame;
    return operation;
}

} // namespace kest
