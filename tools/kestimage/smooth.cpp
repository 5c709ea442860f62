// smooth: the sawtooth removal, a 3 x 3 Gaussian blur of every channel.
#include "subcommand.hpp"

namespace kestimage {

namespace {

Outcome smooth(Frame& frame, CKestImage& object, Record&)
{
    cv::Mat& image = frame.image;
    if (!object.DispelSawtooth(image.data, image.cols, image.rows, image.channels()))
        return Outcome::failed(std::to_string(image.channels()) +
                               " channels are not smoothed: grey, colour or colour with alpha only");
    return {};
}

} // namespace

Subcommand smoothSubcommand()
{
    Subcommand s;
    s.name = "smooth";
    s.description = "Sawtooth removal: softens jagged edges with a light 3 x 3 blur (alpha included)";
    s.example = "kestimage smooth upscaled.png -o smooth.png";
    s.input = Input::Pixels;
    s.process = smooth;
    return s;
}

} // namespace kestimage
