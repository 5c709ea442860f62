// The flat field's surface method: the light under the frame fitted as a
// smooth surface (the background correction's estimate, as a pure factor)
// and divided out, with a warning where the scene's own shading is too
// strong for one frame to tell it from the light.
#include "flatfield/smooth_flat_field.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "calibration/calibration.hpp"
#include "wavelet/smooth_background.hpp"

namespace kest {

SmoothFlatField estimateSmoothFlatField(const cv::Mat& image, double maxGain)
{
    SmoothFlatField result;
    SmoothBackgroundOptions options;
    options.darkFloor = false;
    options.maxGain = maxGain;
    // Of the two estimates of the light, the surface through the bright
    // regions, or the gradients' light where the surface is twice as spread:
    // there it follows the scene (a bright sky over a dark coat), which the
    // gradients between its edges do not.
    options.flatterLight = true;
    const SmoothBackground found = estimateSmoothBackground(image, options);
    if (found.light.empty())
        return result;
    // No gain above the cap once in single precision either.
    float highest = float(maxGain);
    if (double(highest) > maxGain)
        highest = std::nextafter(highest, 0.0f);
    cv::divide(found.level, found.light, result.gain);
    cv::min(result.gain, double(highest), result.gain);
    result.level = found.level;
    result.lowGain = found.lowGain;
    result.highGain = found.highGain;
    result.spread = found.spread;
    result.fromGradients = found.fromGradients;
    return result;
}

Report smoothFlatFieldFrame(OperationFrame& frame, const OptionValues& values)
{
    // A 16-bit file's light is measured on its own samples: the stretched
    // 8-bit frame would bend it.
    const bool fileDepth = isCalibrationFrame(frame.original);
    const cv::Mat image = fileDepth ? colourChannels(frame.original).colour : frame.image;
    if (image.cols < 16 || image.rows < 16)
        return Report::failed("smaller than 16 × 16: too small for the surface flat field");
    const Value& cap = values.at("max_gain");
    const SmoothFlatField found = estimateSmoothFlatField(
        image, cap.isNumber() ? cap.number() : std::numeric_limits<double>::infinity());
    if (found.gain.empty())
        return Report::failed("the frame is black: no illumination to measure");
    const cv::Mat& one = found.gain;
    cv::Mat gain;
    cv::merge(std::vector<cv::Mat>{one, one, one}, gain);
    Report report;
    report.set("gain_range", std::vector<Value>{found.lowGain, found.highGain});
    // The level the map brings the light to, in the file's units.
    report.set("targets", colourMembers(found.level, found.level, found.level));
    report.set("spread", found.spread);
    report.set("light", found.fromGradients ? "gradients" : "bright regions");
    char text[160];
    std::snprintf(
        text, sizeof text, "gains %.2f to %.2f (a smooth surface through the %s, one light for all channels)",
        found.lowGain, found.highGain, found.fromGradients ? "frame's slow gradients" : "bright regions");
    report.summary = text;
    if (found.spread > kSceneSpread) {
        char warning[256];
        std::snprintf(
            warning, sizeof warning,
            "the scene's own shading (spread %.2f) is too strong for one frame to tell it from the "
            "light: the map may hold some of the scene; a flat-field frame from kestimage calibrate "
            "--estimate over several frames can tell them apart",
            found.spread);
        report.warnings.push_back(warning);
    }
    // A 16-bit file takes the same map at its own depth; a grey one the
    // green gains.
    if (fileDepth) {
        cv::Mat map = gain;
        if (frame.original.channels() == 1)
            map = one;
        frame.fileResult = frame.original.clone();
        applyGainMap(frame.fileResult, map);
        report.products["gain"] = map;
    } else {
        applyGainMap(frame.image, gain);
        report.products["gain"] = gain;
    }
    return report;
}

} // namespace kest
