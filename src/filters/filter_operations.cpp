// The smoothing filters as operations: the sawtooth removal ("smooth") and the
// switching median filter ("denoise"), each at the frame's own depth.
#include <cstdio>

#include "filters/filters.hpp"

namespace kest {

namespace {

// Two factory functions describe the operations, and each description carries the callback that
// processes a frame in place. Smoothing hands over the whole frame at once, while denoising splits
// it into channels, filters each alone and merges them again. Denoising then compares the result
// with a copy taken beforehand to report how many samples changed.
Report smoothFrame(OperationFrame& frame, const OptionValues&, const Resources&)
{
    if (!isSawtoothChannelCount(frame.image.channels()))
        return Report::failed(std::to_string(frame.image.channels()) +
                              " channels are not smoothed: grey, colour or colour with alpha only");
    dispelSawtooth(frame.image);
    return {};
}

Report denoiseFrame(OperationFrame& frame, const OptionValues& values, const Resources&)
{
    cv::Mat& image = frame.image;
    Report report;
    const Value& threshold = values.at("threshold");
    // The option holds either an integer or the word none, so a value that is not whole selects
    // the switching median.
    const bool switching = !threshold.isWhole();
    // Only a warning: a 4 × 20 frame still runs through the steps below, comes out unchanged and
    // reports 0 samples replaced.
    if (switching && (image.cols < 5 || image.rows < 5))
        report.warnings.push_back("left as it is: the filter needs at least 5 × 5 pixels");
    // A deep copy, because the merge writes back into the frame's own pixels and a shared header
    // would compare them with themselves.
    const cv::Mat before = image.clone();
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    for (cv::Mat& plane : planes) {
        if (switching)
            switchingMedianFilter(plane);
        else
            thresholdedMedianFilter(plane, int(threshold.whole()));
    }
    cv::merge(planes, image);
    cv::Mat changed;
    // Viewed as one channel, each sample is compared by itself, and countNonZero accepts the
    // result, as it takes single-channel input only. A colour frame of 100 × 50 becomes 300 × 50,
    // so 150 changes among 15,000 samples read as 1.00 %.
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
    operation.depths = {CV_8U, CV_16U, CV_32F};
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
    operation.depths = {CV_8U, CV_16U, CV_32F};
    OptionSpec threshold;
    threshold.name = "threshold";
    threshold.type = OptionType::Integer;
    threshold.low = 0;
    threshold.high = 255;
    threshold.words = {"none"};
    // Without a given threshold, denoising therefore runs the switching median with growing
    // windows, not the fixed 3 × 3 one.
    threshold.defaultValue = "none";
    threshold.valueName = "LEVELS";
    threshold.help =
        "Replace only the samples that are the lowest or highest of their 3 × 3 window and lie more "
        "than this many levels (of the 8-bit scale, 257 times as many at 16 bits) from its median (16 for "
        "black and white samples), by that median, or none: "
        "the switching median "
        "with windows growing to 9 × 9 (which also changes some samples of clean frames)";
    operation.options = {threshold};
    operation.run = denoiseFrame;
    return operation;
}

} // namespace kest
