// The power-spectrum display as an operation: the centred log-magnitude of a
// frame's grey level, as an 8-bit picture of its own, from frames of any of
// the filter depths.
#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"
#include "frame/levels.hpp"

namespace kest {

namespace {

Report spectrumFrame(OperationFrame& frame, const OptionValues&, const Resources&)
{
    cv::Mat grey = frame.image;
    if (grey.channels() == 3)
        cv::cvtColor(frame.image, grey, cv::COLOR_BGR2GRAY);
    cv::Mat samples, transform;
    // In levels of the 8-bit scale, so that a frame shows the same spectrum
    // at every depth: the log-magnitude is not indifferent to the units.
    grey.convertTo(samples, CV_64F, 255.0 / levelAt(255, grey.depth()));
    cv::dft(samples, transform, cv::DFT_COMPLEX_OUTPUT);
    // The display image runs from 0 (black) to 1 (white), as a window shows it.
    powerSpectrumImage(transform).convertTo(frame.image, CV_8U, 255.0);
    return {};
}

} // namespace

Operation spectrumOperation()
{
    Operation operation;
    operation.name = "spectrum";
    operation.summary =
        "Spectrum: the centred log-magnitude of the frame's Fourier transform, as a grey picture";
    operation.input = InputForm::Planes;
    operation.depths = {CV_8U, CV_16U, CV_32F};
    operation.resultLikeInput = false;
    operation.outputExtension = ".png";
    operation.run = spectrumFrame;
    return operation;
}

} // namespace kest
