// spectrum: the centred log-magnitude spectrum of a frame's grey level.
#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"

#include "subcommand.hpp"

namespace kestimage {

namespace {

Outcome spectrum(Frame& frame, CKestImage&, Record&)
{
    cv::Mat grey = frame.image;
    if (grey.channels() == 3)
        cv::cvtColor(frame.image, grey, cv::COLOR_BGR2GRAY);
    cv::Mat samples, transform;
    grey.convertTo(samples, CV_64F);
    cv::dft(samples, transform, cv::DFT_COMPLEX_OUTPUT);
    // The display image runs from 0 (black) to 1 (white), as a window shows it.
    kest::powerSpectrumImage(transform).convertTo(frame.image, CV_8U, 255.0);
    return {};
}

} // namespace

Subcommand spectrumSubcommand()
{
    Subcommand s;
    s.name = "spectrum";
    s.description = "Spectrum: the centred log-magnitude of the frame's Fourier transform, as a grey picture";
    s.example = "kestimage spectrum frame.png -o spectrum.png";
    s.input = Input::Planes;
    s.process = spectrum;
    s.resultLikeInput = false;
    s.outputExtension = ".png";
    return s;
}

} // namespace kestimage
