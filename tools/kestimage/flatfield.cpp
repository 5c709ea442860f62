// flatfield: the frequency-domain gain map of each frame, applied to it.
#include <cstdio>

#include <opencv2/core.hpp>

#include "calibration/calibration.hpp"

#include "subcommand.hpp"

namespace kestimage {

namespace {

Outcome flatfield(Frame& frame, CKestImage& object, Record& record)
{
    cv::Mat& image = frame.image;
    cv::Mat gain(image.size(), CV_32FC3);
    if (!object.DFTFlatFielding(image.data, gain.ptr<float>(), image.cols, image.rows, 3))
        return Outcome::failed("no bright region found for the white balance that the flat-field map starts "
                               "from (the frame is black, or its bright parts are clipped white)");
    double low = 0, high = 0;
    cv::minMaxLoc(gain.reshape(1), &low, &high);
    record.fields["gain_range"] = {low, high};
    record.fields["targets"] = {
        {"red", object.m_dMeanR}, {"green", object.m_dMeanG}, {"blue", object.m_dMeanB}};
    char text[128];
    std::snprintf(text, sizeof text, "gains %.2f to %.2f, targets R %.0f G %.0f B %.0f", low, high,
                  object.m_dMeanR, object.m_dMeanG, object.m_dMeanB);
    record.summary = text;

    // The map is measured on the 8-bit colour frame and applied to the file's
    // own samples: a 16-bit frame keeps its depth, a grey one takes the green
    // gains, alpha is left alone.
    if (kest::isCalibrationFrame(frame.original)) {
        cv::Mat map = gain;
        if (frame.original.channels() == 1)
            cv::extractChannel(gain, map, 1);
        frame.fileResult = frame.original.clone();
        kest::applyGainMap(frame.fileResult, map);
    } else {
        kest::applyGainMap(image, gain);
    }
    return {};
}

} // namespace

Subcommand flatfieldSubcommand()
{
    Subcommand s;
    s.name = "flatfield";
    s.description =
        "Flat field: each frame's uneven illumination measured (frequency domain) and divided out";
    s.example = "kestimage flatfield vignetted.tif -o flat.tif";
    s.input = Input::Colour;
    s.process = flatfield;
    return s;
}

} // namespace kestimage
