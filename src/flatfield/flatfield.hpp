// Flat fielding: the frequency-domain gain map and its steps, the two-point
// gain map from a flat reference frame, and the power-spectrum display image.
//
// The steps work on 8-bit images. The operations take 16-bit and float frames
// too: a map is smooth, so it is measured on the frame's 8-bit view
// (measurementView in frame/levels.hpp), whose levels are those of the steps,
// and applied to the samples at their own precision; the spectrum is taken
// of the samples in levels of the 8-bit scale. A level c of the 8-bit scale
// is c x 65535 / 255 at 16 bits and c / 255 at float, whose full scale is
// 1.0 (levelAt).
#pragma once

#include <limits>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "balance/balance.hpp"

#include "frame/operation.hpp"

namespace kest {

// ---- Frequency-domain flat fielding ----

// Wellner's adaptive threshold of a one-channel 8-bit image, in place: 0 where
// a pixel is at or below 85 % of the mean of its window, 255 elsewhere. The
// window reaches s = width / 16 pixels each way (clipped to the image) and
// leaves out its first column and row, so column 0 and row 0 lie in no window.
void wellnerThreshold(cv::Mat& grey);

// Kinds of frequency response, numbered as the object's callers number them.
enum class FilterKind : int { Ideal = 0, Butterworth = 1, Gaussian = 2 };

// Fills the real parts of a square CV_64FC2 matrix, laid out like an unshifted
// transform, with a radially symmetric response of cut-off `radius`; the
// imaginary parts are left as they are. `order` is read for Butterworth only.
// With scaleAxes the distance on the first and last row and column shrinks by
// radius / N. The arguments must pass isFrequencyFilter.
void buildFrequencyFilter(cv::Mat& filter, FilterKind kind, float radius, int order, bool highPass,
                          bool scaleAxes);

// What buildFrequencyFilter can fill: a non-empty square CV_64FC2 matrix, a
// radius in (0, N / 2] (not a number fails), a kind of the enumeration, and an
// order of at least 1 for Butterworth.
bool isFrequencyFilter(const cv::Mat& filter, FilterKind kind, float radius, int order);

// The two filters of the flat fielding, 512 x 512: a Gaussian low-pass of
// radius 8, and a Butterworth low-pass of radius 8, order 2, with axis
// scaling. Built once per process and shared read-only.
struct FlatFieldFilters {
    cv::Mat gaussian;
    cv::Mat butterworth;
};
const FlatFieldFilters& flatFieldFilters();

// Fills the empty (0) cells of a block grid: a cell above the last row takes
// its right neighbour, then averages with the cell below, both as they were
// before the fill; a cell still empty, or in the last row, takes `fill`.
void fillEmptyCells(cv::Mat& grid, unsigned char fill);

// A one-channel 8-bit plane and a one-channel 8-bit mask of its size: what
// repairIllumination and fitLight work on.
bool isPlaneWithMask(const cv::Mat& mask, const cv::Mat& plane);

// Paints the objects (mask 0) of a one-channel 8-bit plane over with the
// smoothed mean of the background in their 16 x 16 block, then blurs the
// plane. Planes below 16 x 16 are left alone.
void repairIllumination(const cv::Mat& mask, cv::Mat& plane, unsigned char fill);

// Coarse-to-fine counterpart of repairIllumination on `area` of the plane:
// background is mask < level, objects mask > level (a pixel at the level is
// neither). The area is cut into 16 x 16 blocks of side / 16 pixels; while
// both block sides exceed 16 each block is fitted the same way, its smoothed
// mean the fill of its own empty cells; at the finest level the objects take
// their block's smoothed mean. Areas with a side below 16, or not inside the
// plane, are left alone.
void fitLight(const cv::Mat& mask, cv::Mat& plane, int level, unsigned char fill, cv::Rect area);

// Which illumination the gain map follows: decided by the mean saturation of
// the balanced image (below 4 grey, as the object does), or fixed: grey, one
// illumination from the blue plane for all three channels, so that the map
// changes no colour; colour, one illumination per channel.
enum class FlatFieldMode { Auto, Grey, Colour };

// The flat fielding's choices beyond the object's constants; the defaults are
// the object's own.
struct FlatFieldOptions {
    // Gains above it are capped (> 0; unlimited by default, where a dark
    // object can reach 100 and more).
    double maxGain = std::numeric_limits<double>::infinity();
    FlatFieldMode mode = FlatFieldMode::Auto;
    // Targets each channel's own mean illumination instead of the balanced
    // means: the map corrects the light's shape and leaves each channel's
    // overall level alone, for images white-balanced separately.
    bool shadingOnly = false;
    // In the grey case, the one illumination is measured on the frame's
    // brightness (its grey conversion, which also gives the mask) instead of
    // the blue plane, and each channel's target is its mean (gains about 1)
    // instead of the balanced green level over the blue plane's light, which
    // gives a colour photograph gains near 2 and clips. The object does not
    // take it.
    bool greyOwnLevel = false;
    // The white balance of the preparation.
    BalanceOptions balance;
};

// Whether each option is within its range (maxGain > 0, not a NaN; the white
// balance's own).
bool isValidFlatFieldOptions(const FlatFieldOptions& options);

// Names as hosts spell them: "auto", "grey", "colour" ("grey" and "color"
// are read too).
const char* flatFieldModeName(FlatFieldMode mode);
std::optional<FlatFieldMode> parseFlatFieldMode(const std::string& name);

// What the flat-field preparation decides: the grey or the colour case, the
// saturation level (colour case only) and the rewritten colour means, laid out
// like the object's four-component scalar.
struct FlatFieldSetup {
    bool grey;
    int level;
    cv::Scalar means;
};

// The target means: grey case, three equal means from the green ones; colour
// case, a green target halfway between the estimate's and the balanced image's,
// blue and red keeping the estimate's ratios to green. `balancedMean` is the
// channel mean of the balanced image, `previous` the object's scalar before the
// call (the grey case keeps its fourth component).
cv::Scalar targetMeans(bool grey, const ColourMeans& estimate, const cv::Scalar& balancedMean,
                       const cv::Scalar& previous);

// What the flat-field preparation works on: a non-empty three-channel 8-bit
// colour image, and a mask and a blue plane of its size, one-channel 8-bit.
bool isFlatFieldInput(const cv::Mat& colour, const cv::Mat& mask, const cv::Mat& blue);

// The preparation once the white balance is known: balances `colour` (8-bit,
// three channels) in place, fills `mask` with its saturation (colour case) or
// the Wellner threshold of `blue` (grey case: mean saturation below 4, or as
// options.mode says). Only the mode is read from the options. The three must
// pass isFlatFieldInput.
FlatFieldSetup prepareBalanced(cv::Mat& colour, cv::Mat& mask, const cv::Mat& blue, const Balance& balance,
                               const cv::Scalar& previousMeans, OtsuStats& stats,
                               const FlatFieldOptions& options = {});

// The whole preparation: white balance of `colour` (with options.balance),
// then prepareBalanced.
// Nothing, with colour, mask and the means untouched, when no balance can be
// estimated (stats then hold what the estimate left).
std::optional<FlatFieldSetup> prepareFlatField(cv::Mat& colour, cv::Mat& mask, const cv::Mat& blue,
                                               const cv::Scalar& previousMeans, OtsuStats& stats,
                                               const FlatFieldOptions& options = {});

// The fill value of a plane: its colour mean truncated, 255 for means of 256
// or more, which the 8-bit argument cannot hold.
unsigned char fillValue(double mean);

// Turns the three 512 x 512 planes (blue, green, red, as scaled, before the
// balance) into illumination planes: painting with the mask, homomorphic
// Gaussian low-pass, a 16-pixel frame from the Butterworth low-pass, smoothing.
// In the grey case only the blue plane is processed and copied into the other
// two.
void estimateIllumination(cv::Mat (&planes)[3], const cv::Mat& mask, const FlatFieldSetup& setup);

// The gain map at the image's size (CV_32FC3): the 512 x 512 illumination
// scaled back, blurred, and each sample's channel mean divided by it (by 1
// where it is 0), at most maxGain.
void writeGainMap(const cv::Mat& illumination, const cv::Scalar& means, cv::Mat& gainMap,
                  double maxGain = std::numeric_limits<double>::infinity());

// The frequency-domain flat fielding of an 8-bit three-channel image (read
// only) into a CV_32FC3 gain map of its size. Returns the target means of the
// map (with the default options the colour means the object keeps), or
// nothing (map untouched) when no balance can be estimated.
std::optional<cv::Scalar> flatFieldGains(const cv::Mat& image, cv::Mat& gainMap,
                                         const cv::Scalar& previousMeans, OtsuStats& stats,
                                         const FlatFieldOptions& options = {});

// ---- Two-point flat fielding and the spectrum display image ----

// Gain map of a flat reference frame (8-bit, three channels, read only): the
// gain of a sample is its channel's mean over the frame divided by the sample,
// in double precision and rounded to float, a sample of 0 dividing as 1 (it
// still counts as 0 in the mean). gains becomes CV_32FC3 of the frame's size;
// a matrix that already is is written in place.
void twoPointGains(const cv::Mat& reference, cv::Mat& gains);

// Swaps the quadrants of array in place, top left with bottom right and top
// right with bottom left, moving a spectrum's zero frequency to the centre.
// An odd width leaves the last column in place, an odd height the last row;
// for even sizes the swap is its own inverse.
void shiftQuadrants(cv::Mat& array);

// The display image of a spectrum (CV_64FC2, read only): ln(1 + magnitude)
// with the quadrants swapped, scaled by 1 / (max - min) and offset by
// -min / (11 - min). All zeros, one channel of doubles like the image, when
// the log-magnitude is uniform or its minimum is exactly 11.
cv::Mat powerSpectrumImage(const cv::Mat& spectrum);

// The frequency-domain flat fielding as an operation ("flatfield"): each
// frame's map applied to it at its depth (16 bits rounded and saturated, as
// applyGainMap does; float multiplied, above 1.0 too); the map is the product
// "gain".
Operation flatFieldOperation();
// The power-spectrum display as an operation ("spectrum").
Operation spectrumOperation();

} // namespace kest
