// The gain map's application as an operation: (frame - dark) x gain at the
// frame's own depth, with the map (and dark frame) the host prepared.
#include "calibration/calibration.hpp"

namespace kest {

namespace {

// Checks a frame and the host's resources, then corrects the frame through applyGainMap. Alpha is
// set aside first, so the map and the dark are matched against the colour channels alone, and it
// is merged back last. A misfit returns a failed report that names both sizes, before any sample
// is changed.
std::string sizeText(const cv::Mat& image)
{
    return std::to_string(image.cols) + " x " + std::to_string(image.rows) + " with " +
           std::to_string(image.channels()) + (image.channels() == 1 ? " channel" : " channels");
}

std::string frameText(const cv::Mat& colour)
{
    return sizeText(colour) + ", " +
           (colour.depth() == CV_32F ? std::string("float")
                                     : std::to_string(colour.elemSize1() * 8) + "-bit");
}

Report applyGain(OperationFrame& frame, const OptionValues&, const Resources& resources)
{
    // Depth is judged before channels, so a 64-bit float frame with two channels is reported for
    // its 64-bit samples.
    if (!isCalibrationFrame(frame.image))
        return Report::failed(frame.image.depth() != CV_8U && frame.image.depth() != CV_16U &&
                                      frame.image.depth() != CV_32F
                                  ? std::to_string(frame.image.elemSize1() * 8) +
                                        "-bit samples are not taken: 8- or 16-bit or float frames only"
                                  : std::to_string(frame.image.channels()) +
                                        " channels are not taken: grey or colour, with or without alpha");
    ColourChannels split = colourChannels(frame.image);
    cv::Mat& colour = split.colour;
    const auto found = resources.find("gain");
    CV_Assert(found != resources.end());
    cv::Mat gain = found->second;
    Report report;
    if (colour.channels() == 1 && gain.channels() == 3) {
        // Channel 1 is green in OpenCV's BGR order. The one-channel result gets a buffer of its
        // own, so the host's three-channel map stays intact for later frames.
        cv::extractChannel(found->second, gain, 1);
        report.warnings.push_back("a grey frame: corrected with the green channel of the colour map");
    }
    if (gain.size() != colour.size() || gain.channels() != colour.channels())
        return Report::failed("the gain map is " + sizeText(found->second) + ", the frame is " +
                              sizeText(colour) + ": the map does not fit");
    const auto dark = resources.find("dark");
    const cv::Mat darkFrame = dark == resources.end() ? cv::Mat() : dark->second;
    // The dark must match what is left without alpha: an 8-bit frame of 4 channels needs an 8-bit
    // dark of 3. Testing here turns a misfit into a report, where applyGainMap would assert.
    if (!darkFrame.empty() && !isDarkFor(colour, darkFrame))
        return Report::failed("the dark frame is " + frameText(darkFrame) + ", the frame is " +
                              frameText(colour) + ": the dark does not fit");
    applyGainMap(colour, gain, darkFrame);
    if (split.alpha.empty()) {
        frame.image = colour;
    } else {
        std::vector<cv::Mat> planes;
        cv::split(colour, planes);
        planes.push_back(split.alpha);
        // Alpha goes in as the fourth plane, its place before the split, with its samples
        // uncorrected.
        cv::merge(planes, frame.image);
    }
    return report;
}

} // namespace

Operation applyGainOperation()
{
    Operation operation;
    operation.name = "apply_gain";
    operation.summary =
        "Corrects frames with a gain map from calibrate: (frame - dark) x gain, at the frame's "
        "own depth";
    operation.input = InputForm::AsRead;
    operation.resources = {"gain", "dark"};
    operation.run = applyGain;
    return operation;
}

} // namespace kest
