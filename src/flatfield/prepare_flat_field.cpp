// Flat-field preparation: white balance, the grey/colour decision, the mask
// of background and objects, the saturation level and the target means.
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "flatfield/flatfield.hpp"

namespace kest {

cv::Scalar targetMeans(bool grey, const ColourMeans& estimate, const cv::Scalar& balancedMean,
                       const cv::Scalar& previous)
{
    const double green = balancedMean[1];
    if (grey) {
        // Equal targets, so that the gain map changes no colour.
        const double level = (green + (estimate.green + green) * 0.5) * 0.5;
        return {level, level, level, previous[3]};
    }
    const double target = (estimate.green + green) * 0.5;
    // Scaling blue and red by target / estimate.green keeps the estimate's ratios: with green 240
    // estimated and 200 balanced the target is 220, so an estimated blue of 180 becomes 165.
    return {(estimate.blue * target) / estimate.green, target, (target * estimate.red) / estimate.green,
            balancedMean[3]};
}

bool isFlatFieldInput(const cv::Mat& colour, const cv::Mat& mask, const cv::Mat& blue)
{
    return !colour.empty() && colour.type() == CV_8UC3 && mask.type() == CV_8UC1 && blue.type() == CV_8UC1 &&
           mask.size() == colour.size() && blue.size() == colour.size();
}

FlatFieldSetup prepareBalanced(cv::Mat& colour, cv::Mat& mask, const cv::Mat& blue, const Balance& balance,
                               const cv::Scalar& previousMeans, OtsuStats& stats,
                               const FlatFieldOptions& options)
{
    CV_Assert(isFlatFieldInput(colour, mask, blue));
    // The gains go in first because the saturation, the grey decision and balancedMean below all
    // describe the balanced image.
    applyGains(colour, balance.gains);
    cv::Mat hsv;
    cv::cvtColor(colour, hsv, cv::COLOR_BGR2HSV);
    cv::extractChannel(hsv, mask, 1);

    // Zero initialisation leaves level at 0 in the grey case, which never sets it.
    FlatFieldSetup setup{};
    // Auto needs the saturation still in mask, so this decision comes before the grey case
    // overwrites it.
    setup.grey =
        options.mode == FlatFieldMode::Auto ? cv::mean(mask)[0] < 4.0 : options.mode == FlatFieldMode::Grey;
    const cv::Scalar balancedMean = cv::mean(colour);
    if (setup.grey) {
        // The threshold works in place, so it runs on a copy and blue keeps its samples for the
        // caller.
        blue.copyTo(mask);
        wellnerThreshold(mask);
    } else {
        const int threshold = otsuThreshold(mask, 1, stats);
        // Uses stats.lowMean as it stands after the Otsu call, so the two lines cannot be swapped.
        setup.level = saturationLevel(stats.lowMean, threshold);
    }
    setup.means = targetMeans(setup.grey, balance.means, balancedMean, previousMeans);
    return setup;
}

std::optional<FlatFieldSetup> prepareFlatField(cv::Mat& colour, cv::Mat& mask, const cv::Mat& blue,
                                               const cv::Scalar& previousMeans, OtsuStats& stats,
                                               const FlatFieldOptions& options)
{
    const std::optional<Balance> balance = whiteBalance(colour, stats, options.balance);
    // Leaving here comes before prepareBalanced, where the gains and the mask are written.
    if (!balance)
        return std::nullopt;
    return prepareBalanced(colour, mask, blue, *balance, previousMeans, stats, options);
}

} // namespace kest
