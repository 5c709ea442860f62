// The flips as an operation: whole pixels moved, at any depth and channel count.
#include "geometry/geometry.hpp"

namespace kest {

namespace {

Report flipFrame(OperationFrame& frame, const OptionValues& values, const Resources&)
{
    cv::Mat& image = frame.image;
    // The flips move whole pixels of bytes: a 16-bit pixel is twice as many.
    const int bytesPerPixel = int(image.elemSize());
    if (!image.isContinuous() || !isValidFlip(image.data, image.cols, image.rows, bytesPerPixel))
        return Report::failed("the frame is too large to flip (more than 2^31 bytes)");
    const std::string& direction = values.at("direction").word();
    const PixelRows rows{image.data, size_t(image.cols), size_t(image.rows), size_t(bytesPerPixel)};
    if (direction == "horizontal")
        flipHorizontal(rows);
    else
        flipVertical(rows);
    Report report;
    report.set("direction", direction);
    return report;
}

} // namespace

Operation flipOperation()
{
    Operation operation;
    operation.name = "flip";
    operation.summary = "Mirror image: left to right (horizontal) or top to bottom (vertical)";
    operation.input = InputForm::AsRead;
    OptionSpec direction;
    direction.name = "direction";
    direction.type = OptionType::Choice;
    direction.words = {"horizontal", "vertical"};
    direction.flagPerChoice = true;
    direction.required = true;
    direction.help = "horizontal reverses the pixels of every row, vertical the order of the rows";
    operation.options = {direction};
    operation.run = flipFrame;
    return operation;
}

} // namespace kest
