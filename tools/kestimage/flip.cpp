// flip: mirror images, at the frame's own depth and with all its channels.
#include "subcommand.hpp"

namespace kestimage {

namespace {

struct FlipOptions {
    bool horizontal = false;
    bool vertical = false;
};
FlipOptions options;

Outcome flip(Frame& frame, CKestImage& object, Record& record)
{
    cv::Mat& image = frame.image;
    // The flips move whole pixels of bytes: a 16-bit pixel is twice as many.
    const int bytesPerPixel = int(image.elemSize());
    const int done = options.horizontal ? object.HorzFlip(image.data, image.cols, image.rows, bytesPerPixel)
                                        : object.VertFlip(image.data, image.cols, image.rows, bytesPerPixel);
    if (!done)
        return Outcome::failed("the frame is too large to flip (more than 2^31 bytes)");
    record.fields["direction"] = options.horizontal ? "horizontal" : "vertical";
    return {};
}

} // namespace

Subcommand flipSubcommand()
{
    Subcommand s;
    s.name = "flip";
    s.description = "Mirror image: left to right (--horizontal) or top to bottom (--vertical)";
    s.example = "kestimage flip --horizontal scans/ -o mirrored/";
    s.input = Input::AsRead;
    s.addOptions = [](CLI::App& app) {
        auto* group = app.add_option_group("direction", "One of");
        group->add_flag("--horizontal", options.horizontal, "Reverse the pixels of every row");
        group->add_flag("--vertical", options.vertical, "Reverse the order of the rows");
        group->require_option(1);
    };
    s.process = flip;
    return s;
}

} // namespace kestimage
