// Flat fields estimated from ordinary frames of the same optics: each frame
// is its own brightness b_i x the flat field F(x) x its scene, plus a dark
// field D(x); F and D are smooth. Pure functions on float planes, no I/O.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kest {

struct FlatFieldEstimateOptions {
    bool estimateDark = false; // estimate D along with F (else D is `dark`, or 0)
    cv::Mat dark;              // a dark field measured from dark frames (frame size, CV_32F, the
                               // frames' channels, in the frames' units); empty: none
    double smoothness = 0;     // 0: chosen from the frames (each cosine shrunk against its noise);
                               // more: that penalty on the cosines' squared frequency, squared
    int grid = 128;            // the working grid's longer side
    bool sharedShape = false;  // colour: the channels' fields tied by one shape
};

struct FlatFieldEstimate {
    cv::Mat flat;                       // F: frame size, CV_32F, the frames' channels, mean 1 per channel
    cv::Mat dark;                       // D: like flat, in the frames' units (zeros when not estimated)
    std::vector<cv::Scalar> brightness; // b_i per frame and channel, mean 1 over the frames
    double smoothness = 0;              // the penalty given, or the one the frames chose (beside the shrink)
    cv::Scalar level;                   // the frames' mean under the field, per channel: brightness 1
    // How much of the frames' variance the field explains, 0 to 1: near 0,
    // the frames cannot tell light from scene and the field is unreliable.
    double explained = 0;
};

// Frames one estimate can take: at least one, all of one size (at least
// 16 x 16), depth (CV_8U, CV_16U, CV_32F) and channel count (1 or 3).
bool isEstimateStack(const std::vector<cv::Mat>& frames);

// The flat field (and dark field) of the frames; they must pass
// isEstimateStack. Safe to call from several threads.
FlatFieldEstimate estimateFlatField(const std::vector<cv::Mat>& frames,
                                    const FlatFieldEstimateOptions& options = {});

// The brightness of one more frame under a fitted estimate (for frames left
// out of the fit, as a batch streams over them): per channel, mean 1 like
// the fit's.
cv::Scalar frameBrightness(const cv::Mat& frame, const FlatFieldEstimate& estimate);

// The gain map of a flat field: 1 / F, the form apply_gain takes.
cv::Mat gainsOfFlat(const cv::Mat& flat);

} // namespace kest
