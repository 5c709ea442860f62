// The power-spectrum display as an operation: the centred log-magnitude of a
// frame's grey level, as an 8-bit picture of its own.
#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"

namespace kest {

namespace {

Report spectrumFrame(OperationFrame& frame, const OptionValues&, const Resources&)
{
    cv::Mat grey = frame.image;
    if (grey.channels() == 3)
        cv::cvtColor(frame.image, grey, cv::COLOR_BGR2GRAY);
    cv::Mat samples, transform;
    grey.convertTo(samples, CV_64F);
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
    operation.resultLikeInput = false;
    operation.outputExtension = ".png";
    operation.run = spectrumFrame;
    return operation;
}

} // namespace kest
