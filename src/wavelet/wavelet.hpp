// Wavelet background correction: the multi-level LeGall 5/3 lifting transform
// and its inverse, the filter that flattens the coarsest approximation band,
// and the correction of a colour image's slowly varying brightness.
//
// The whole correction takes 8-bit, 16-bit and float frames. Its levels are
// written for 8 bits; at another depth a level c of the 8-bit scale is
// c x 65535 / 255 at 16 bits and c / 255 at float, whose full scale is 1.0
// (levelAt in frame/levels.hpp).
#pragma once

#include <optional>

#include <functional>

#include <opencv2/core.hpp>

#include "balance/balance.hpp"

namespace kest {

// sqrt(2) rounded to single precision: approximations are multiplied by it,
// details divided by it.
constexpr float kLiftingScale = 1.41421354f;

// Whether the transform runs on image with this many levels: one channel of
// 32-bit floats, width and height whole multiples of 2^levels, levels at
// least 1. The end rules read two approximations and two details of every
// segment, so the coarsest band must also be at least 2 wide and 2 high.
bool isTransformable(const cv::Mat& image, int levels);

// The size rule of isTransformable alone.
bool isTransformableSize(int width, int height, int levels);

// One forward lifting step of the even segment x[0 .. length), length >= 4:
// out[0 .. length/2) receives the approximations, out[length/2 .. length) the
// details. The last detail is predicted from the last two approximations and
// the first approximation updated from the first two details. x and out must
// not overlap.
void forwardStep(const float* x, float* out, int length);

// The exact reverse of forwardStep: coefficients (approximations, then
// details) back to the interleaved samples x. The two must not overlap.
void inverseStep(const float* coefficients, float* x, int length);

// Where the rows of the finest level come from, or go to, instead of the
// image: called once for every row with its index and its image.cols
// samples, from several threads at once for different rows.
using RowSource = std::function<void(int row, float* samples)>;
using RowSink = std::function<void(int row, const float* samples)>;

// Multi-level transform in place, rows before columns at every level; after
// it each level's region holds its four sub-bands in its quadrants and the
// next level works on the top-left one. With a source, row r enters as the
// source fills it and the image's own samples are not read: a conversion
// into the image needs no pass of its own. Unchanged when !isTransformable.
void forwardTransform(cv::Mat& image, int levels, const RowSource& source = {});

// The inverse of forwardTransform with the same levels, columns before rows,
// coarsest level first. With a sink, the restored rows go to the sink and
// not into the image. Unchanged when !isTransformable.
void inverseTransform(cv::Mat& image, int levels, const RowSink& sink = {});

// Replaces every coefficient of the coarsest approximation band (the top-left
// cols / 2^levels x rows / 2^levels block) by its mean: a single-precision sum
// in row-major order divided by the coefficient count. Unchanged when
// !isTransformable.
void flattenApproximation(cv::Mat& image, int levels);

// Wavelet levels of the background correction: how often the larger side must
// be halved, rounding down, to reach 256 or less; 0 when it already is.
int backgroundLevels(int width, int height);

// The background correction's choices beyond the object's constants; the
// defaults are the object's own.
struct BackgroundOptions {
    // When the optimal DFT sizes are not multiples of 2^levels, pad to the
    // smallest multiples of 2^levels at or above the sides (and at least
    // 2^(levels + 1)) instead, so that the plane is flattened all the same.
    bool fit = false;
    // Wavelet levels, 1 to maxBackgroundLevels; 0 takes backgroundLevels.
    // The coarsest band is the image shrunk 2^levels times: more levels keep
    // more of the image's own structure and flatten only larger scales.
    int levels = 0;
    // The level, 0 to 255 of the 8-bit scale at every depth, that the
    // flattened background takes; nothing for the mean of the coarsest band.
    std::optional<int> background;
    bool keepColour = false; // keep weak colour instead of clearing it
    bool noBlur = false;     // skip the final 3 x 3 Gaussian of the value plane
    // The white balance that comes first.
    BalanceOptions balance;
};

// The most levels a width x height image can take: backgroundLevels, or
// more while the smaller side is at least 2^(levels + 1).
int maxBackgroundLevels(int width, int height);

// Whether each option is within its range for an image of this size (levels
// 0 to maxBackgroundLevels, background 0 to 255, the white balance's own).
bool isValidBackgroundOptions(const BackgroundOptions& options, int width, int height);

// The levels a correction of this size uses: options.levels, or
// backgroundLevels when it is 0.
int levelsFor(const BackgroundOptions& options, int width, int height);

// The float image that the value plane of a width x height image is
// flattened in: the optimal DFT sizes when they are multiples of 2^levels
// (with at least two band samples each way); otherwise, with fit, the sides
// rounded up to multiples of 2^levels of at least 2^(levels + 1); otherwise
// an empty size: nothing is flattened.
cv::Size backgroundPadding(int width, int height, int levels, bool fit = false);

// Whether flattenBackground changes a plane of this size without fit: the
// optimal DFT sizes of width and height must pass isTransformableSize.
bool isFlattenable(int width, int height, int levels);

// Flattens the slowly varying background of an 8-bit value plane in place:
// the plane shifted by -128 into a float image of backgroundPadding's size
// (the margin replicating the last column and row), forwardTransform,
// flattenApproximation (or the band set to options.background's
// coefficient), inverseTransform, shifted back with rounding half to even and
// saturation. The plane is unchanged when the padding is empty. False, plane
// unchanged, when the float image cannot be allocated. Reads fit and
// background from the options.
bool flattenBackground(cv::Mat& value, int levels, const BackgroundOptions& options = {});

// The correction that follows the white balance, in place on a white-balanced
// 8-bit three-channel image: its value plane's background flattened, the
// saturations below the Otsu-derived threshold cleared (unless keepColour),
// the value plane blurred by a 3 x 3 Gaussian (unless noBlur); the hue is
// kept. stats receives the Otsu statistics of the saturation plane (not
// measured with keepColour). False, image and stats unchanged, when the
// larger side is 256 or less or the float image cannot be allocated. The
// white balance's options are not read.
bool correctBackground(cv::Mat& colour, OtsuStats& stats, const BackgroundOptions& options = {});

// How a whole background correction ended. Corrected and NotFlattened are
// done (NotFlattened: the padded sizes are not multiples of 2^levels, so the
// value plane kept its background but the saturation was cleaned and the
// value blurred); NoBalance leaves the image alone; TooSmall (larger side of
// 256 or less) and NoMemory (no float image) leave it white-balanced.
enum class BackgroundOutcome { Corrected, NotFlattened, NoBalance, TooSmall, NoMemory };

struct BackgroundResult {
    BackgroundOutcome outcome;
    // The white balance applied: present unless the outcome is NoBalance.
    std::optional<Balance> balance;
    // The levels used and the float image's size (empty when nothing was
    // flattened); fitted when fit chose that size because the optimal DFT
    // sizes could not be flattened.
    int levels = 0;
    cv::Size padded;
    bool fitted = false;
};

// Whether the image was corrected, with or without its background flattened.
bool isBackgroundDone(BackgroundOutcome outcome);

// What backgroundCorrection takes: a non-empty three-channel image of 8-bit,
// 16-bit or float samples.
bool isBackgroundInput(const cv::Mat& colour);

// The whole wavelet background correction of a three-channel image in place:
// whiteBalance, applyGains, then correctBackground. stats receives the white
// balance's Otsu statistics, then, once corrected, those of the saturation
// plane. The image must pass isBackgroundInput.
//
// A 16-bit or float image is corrected at its own precision, in single
// precision over its full scale: the gains are measured on its measurementView
// (over the bits a 16-bit frame uses; nothing for a frame without light:
// NoBalance) and applied to its
// samples (16 bits: min(65535, floor(v x gain / 64)); float: v x gain / 64);
// the HSV planes are float; the value plane is flattened as flattenBackground
// does with the shift of 128 and the background level at the depth, values
// below 0 raised to 0; saturations whose 8-bit rounding lies below the
// threshold of their 8-bit Otsu split are cleared; the value is blurred in
// float. The result is rounded and saturated at 16 bits, and kept as it is
// at float (above 1.0 where the light is).
BackgroundResult backgroundCorrection(cv::Mat& colour, OtsuStats& stats,
                                      const BackgroundOptions& options = {});

// The background correction as an operation ("background").
Operation backgroundOperation();

} // namespace kest
