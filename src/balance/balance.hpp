// Thresholding and white balance: the iterated Otsu threshold, the
// bright-region mask and the automatic white-balance estimate.
//
// Depths. The estimate and the gains take 8-bit, 16-bit and float colour
// frames. Their fixed levels and the options given in levels (the clip of
// 240, the floor, the saturated 255 of the shades of grey) are levels of the
// 8-bit scale, which move to a frame by one rule: a level c is c x F / 255,
// F the frame's full scale (balanceFullScale): 255 at 8 bits; at 16 bits the
// full scale of the bits the frame uses, 2^k - 1 for the smallest k of at
// least 8 that holds its brightest sample (65535 for a frame that uses all
// 16, 4095 for a 12-bit camera's, whose white clips there); 1.0 at float.
// The regions are chosen on an 8-bit view of the frame (its samples x 255 /
// F, rounded and saturated); the means are taken of the frame's own samples,
// in its own units, and the corrected samples are computed at its own
// precision. The gains keep their 1/64 steps at every depth, so that a frame
// gets the same gains whatever its depth.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "frame/operation.hpp"

namespace kest {

// What OTSU leaves behind: the whole image's mean, and the class means of the
// split that gave the last threshold found (unchanged when none is found).
struct OtsuStats {
    float mean;
    float lowMean;
    float highMean;
};

// Iterated Otsu threshold of a one-channel 8-bit image (rows may have gaps):
// each pass after the first splits the levels from the previous threshold
// up. Returns the highest level of the lower class, 1 when no pass finds a
// split. stats.mean is always written, the class means only by a new best
// split; passes < 1 writes the mean alone.
int otsuThreshold(const cv::Mat& grey, int passes, OtsuStats& stats);

// Binary erosion with a (2 halfWidth + 1) x (2 halfHeight + 1) window: dst is
// 255 where the whole window of src is non-zero, 0 elsewhere and near the edges
// (all 0 when the window is wider or taller than the image can centre). src is
// one-channel 8-bit, its rows may have gaps; dst is (re)created with src's size
// unless it has it already, and may be src itself. The arguments must pass
// isErosion.
void erodeRect(const cv::Mat& src, cv::Mat& dst, int halfWidth, int halfHeight);

// What erodeRect takes: a one-channel 8-bit source and half-sizes of 0 or more.
bool isErosion(const cv::Mat& src, int halfWidth, int halfHeight);

// Average half-length of the bright runs along rows (or columns) of a
// one-channel 8-bit mask: (1 + sum of floor((L - 1) / 2)) / (1 + runs), runs
// that reach the end of their line left out; 1 for a mask without runs.
int longestLight(const cv::Mat& mask, bool horizontal);

// White-balance gains in 1/64 (64 is unity).
struct Gains {
    unsigned char red;
    unsigned char green;
    unsigned char blue;
};

// Mean levels of the bright regions in the frame's own units: at 8 and 16
// bits each a whole number of at least 1, at float at least 1 / 65535.
struct ColourMeans {
    double blue;
    double green;
    double red;
};

// How the gains of a white balance were found: from the cores of the bright
// regions, by one of the fallbacks when no bright region qualified, or by
// the shades-of-grey or the white-point estimate of the whole frame.
enum class BalanceMethod { BrightRegions, GreyWorld, WhitePatch, ShadesOfGrey, WhitePoint };

struct Balance {
    Gains gains;
    ColourMeans means;
    BalanceMethod method = BalanceMethod::BrightRegions;
};

// Levels above this may be clipped: a pixel whose blue, or whose green and
// red both, lie above it no longer shows the colour of the light.
constexpr int kClipLevel = 240;

// Gains and means from the qualifying pixels of colour under mask (non-zero
// mask, blue <= clip, and green or red <= clip, clip an 8-bit level taken to
// the colour's depth); nothing when none qualifies, as in an empty image
// (colour and mask both empty). Otherwise the two must pass
// isBalanceColourWithMask; clip is 0 to 255. A sample that is not a number does
// not qualify. Each gain is min(255, floor(64 * largest mean / mean)).
// fullScale is the colour's F (0: that of its depth, 255, 65535 or 1.0).
std::optional<Balance> colourTemperature(const cv::Mat& colour, const cv::Mat& mask, int clip = kClipLevel,
                                         double fullScale = 0);
// colourTemperature without a clip: every pixel under the mask qualifies
// (those with a sample that is not a number aside). At 8 and 16 bits it is
// the clip of 255; a float frame has no top.
std::optional<Balance> colourMeansUnclipped(const cv::Mat& colour, const cv::Mat& mask);

// What a white balance does when no bright region qualifies: nothing (no
// balance), or the gains of the grey world (every pixel's mean taken as grey)
// or of the white patch (the mean of the brightest 1 % taken as white).
enum class BalanceFallback { None, GreyWorld, WhitePatch };

// What the white balance measures: the cores of the large bright regions
// (what the object does), every pixel that shows the light's colour, by its
// shades-of-grey mean, or each channel's white level (the white point).
enum class BalanceEstimate { BrightRegions, ShadesOfGrey, WhitePoint };

// The power of the shades-of-grey mean: 1 is the grey world, larger ones lean
// towards the brightest pixels.
constexpr double kShadesOfGreyPower = 6;

// The white balance's choices beyond the object's constants; the defaults are
// the object's own.
struct BalanceOptions {
    int clip = kClipLevel; // 0 to 255: brighter pixels do not qualify
    BalanceFallback fallback = BalanceFallback::None;
    // 0 to 255: bright regions whose brightest channel mean is below it are
    // no bright regions (the balance then falls back, or finds none); 0, the
    // object's, takes any.
    int floor = 0;
    BalanceEstimate estimate = BalanceEstimate::BrightRegions;
};

// Whether each option is within its range (clip and floor 0 to 255).
bool isValidBalanceOptions(const BalanceOptions& options);

// Whether the means of bright regions reach the floor: the brightest of the
// three channel means is at least `floor` (an 8-bit level, taken to the
// frame whose full scale is fullScale).
bool reachesFloor(const ColourMeans& means, int floor, double fullScale = 255);

// Names as hosts spell them: "none", "grey-world", "white-patch" for the
// fallbacks, "bright-regions", "grey-world", "white-patch", "shades-of-grey",
// "white-point" for the methods, "bright-regions", "shades-of-grey" and
// "white-point" for the estimates ("gray-world" is taken too).
const char* balanceFallbackName(BalanceFallback fallback);
const char* balanceMethodName(BalanceMethod method);
const char* balanceEstimateName(BalanceEstimate estimate);
std::optional<BalanceFallback> parseBalanceFallback(const std::string& name);
std::optional<BalanceEstimate> parseBalanceEstimate(const std::string& name);

// The shades-of-grey balance of a non-empty three-channel 8-bit, 16-bit or
// float image (rows may have gaps): each channel's mean of its levels to the
// power `power` (at least 1), taken to the power 1 / power, over the pixels
// none of whose channels is at the full scale F (fullScale; 0 takes that of
// the depth, 255, 65535, 1.0; at or above F at float) (every pixel when
// there are none), each mean at least 1 (1 / 65535
// at float; float samples below 0 count as 0); each gain min(255,
// floor(64 * largest mean / mean)).
Balance shadesOfGrey(const cv::Mat& colour, double power = kShadesOfGreyPower, double fullScale = 0);

// The white point's constants. The top: samples at or above this 8-bit level
// (taken to the frame's full scale) sit at the sensor's top. A channel
// clipped when more of its samples sit there than kWhitePointCrowding times
// the least crowded channel's plus kWhitePointShare of the pixels. A
// channel's brightest level is the one that at most kWhitePointOutliers of
// the pixels exceed.
constexpr double kWhitePointTop = 253.5;
constexpr double kWhitePointCrowding = 1.5;
constexpr double kWhitePointShare = 0.0002;
constexpr double kWhitePointOutliers = 0.0001;
// Where two channels clipped, the one found second is put no further from
// its neighbour, in logs, than this many times the step between the other
// two: a lamp's or daylight's steps from red to green and from green to
// blue differ by a factor of 0.6 to 1.66 from 3000 K to 10000 K, either way
// along the spectrum, and below 2 a tint (its steps alike, one up, one
// down) is never put further past grey than it was short of it.
constexpr double kWhitePointStep = 1.7;
// The edges' second opinion on a clipped channel's white: the blur (its
// sigma in pixels) before the gradients are taken, the neighbours (within
// this many pixels) that must hold no sample at the top, the largest
// difference of logs by which the edges may miss the ratio of the
// references' whites, and the largest by which their white may move the
// line's.
constexpr double kWhitePointEdgeBlur = 2;
constexpr int kWhitePointEdgeMargin = 2;
constexpr double kWhitePointEdgeCheck = 0.03;
constexpr double kWhitePointEdgeReach = 0.12;
// The rim's second opinion on a clipped channel's white, where the
// references at its rank lie more than kWhitePointRimDrop (in logs) below
// their whites: the pixels whose clipped channel lies from kWhitePointRimLow
// times the top up to it, no reference at the top, at least
// kWhitePointRimPixels of them; the channel's ratio to each reference at
// the kWhitePointRimQuantile of theirs.
constexpr double kWhitePointRimDrop = 0.15;
constexpr double kWhitePointRimLow = 0.95;
constexpr double kWhitePointRimQuantile = 0.25;
constexpr size_t kWhitePointRimPixels = 20;

// The white-point balance of a non-empty three-channel 8-bit, 16-bit or
// float image (rows may have gaps), over the n pixels that hold a number:
// each channel's white level is its brightest level, its m-th brightest
// sample (0-based), m = floor(kWhitePointOutliers x n), unless the channel
// clipped (see the constants above). No channel clipped where more than m
// pixels are at the top in every channel: the white is the top in each
// alike, and a channel's extra samples there may be a coloured object's.
// A channel that did not clip is a reference. For each clipped channel, at k its count of samples at the top,
// each channel's matched level is its k-th brightest sample (0-based), and a
// reference has the offset log(matched level / brightest level). The
// clipped channel's level is its matched level x exp(-offset), its offset
// on the straight line through the references' offsets at the channels'
// places (blue 0, green 1, red 2), the reference's offset with one. With
// one reference and two clipped, the one with more samples at the top (the
// lower place on a tie) lying beyond the reference and the other, its level
// is at most the nearer one's x exp(kWhitePointStep x s x its distance from
// it), s the absolute log of those two's levels' ratio over their distance.
// With no reference every channel's level is its k-th brightest sample, k
// the most samples at the top of a channel. With one channel clipped the
// edges give a second opinion: the logs e of the channels' mean gradient
// magnitudes (3 x 3 Sobel of the frame on the 8-bit scale, blurred by a
// Gaussian of sigma kWhitePointEdgeBlur, over the pixels none of whose
// neighbours within kWhitePointEdgeMargin has a sample at the top or not a
// number). Where e_a - e_b misses log(level_a / level_b) of the references
// a, b by at most kWhitePointEdgeCheck, the clipped channel's level is
// exp(e_c + the references' mean of log level - e), unless that lies
// further than kWhitePointEdgeReach (in logs) from the line's level.
// Where the line's offset at a clipped channel c lies below
// -kWhitePointRimDrop, the rim gives a second opinion: over the pixels with
// c from kWhitePointRimLow x top up to the top and no reference at the top
// (at least kWhitePointRimPixels), for each reference k the
// kWhitePointRimQuantile-th of the ratios c / max(k, F / 255) (the
// floor(q (n - 1))-th smallest) times k's level, their geometric mean; c's
// level is the lower of the two.
// fullScale is the frame's F (0: that of its depth, 255, 65535, 1.0). Each
// level at least 1 (1 / 65535 at float); the means are the levels, the
// gains min(255, round(64 x largest level / level)).
Balance whitePoint(const cv::Mat& colour, double fullScale = 0);

// A three-channel 8-bit colour image and a one-channel 8-bit mask of its
// size: what the object takes.
bool isColourWithMask(const cv::Mat& colour, const cv::Mat& mask);
// The same at any depth the white balance takes (isBalanceColour).
bool isBalanceColourWithMask(const cv::Mat& colour, const cv::Mat& mask);

// The colour frames the white balance takes: three channels of 8 or 16 bits
// or float.
bool isBalanceColour(const cv::Mat& colour);

// The full scale F of a colour frame that the white balance takes (see
// Depths above): 255, 2^k - 1 for a 16-bit frame, 1.0 for float.
double balanceFullScale(const cv::Mat& colour);

// The 8-bit view of a frame on which regions are chosen: its samples x 255 /
// fullScale, rounded and saturated (the frame itself at 8 bits).
cv::Mat eightBitView(const cv::Mat& image, double fullScale);

// The side of the square working image on which the white balance looks for
// its bright regions, whatever the image's size.
constexpr int kBalanceSize = 512;
// Every step-th pixel of every step-th row of image (rows may have gaps),
// step the least whole number that leaves at most kBalanceLattice pixels:
// the samples as they are, for the white point; image itself when it has no
// more (a frame of half a megapixel is read whole, a camera's on a lattice
// of every fourth or fifth pixel).
constexpr size_t kBalanceLattice = size_t(1) << 19;
cv::Mat balanceLattice(const cv::Mat& image);

// The mask (255 or 0) of the cores of the large bright regions of a
// three-channel 8-bit image: its grey image thresholded to zero at the
// two-pass Otsu threshold, eroded 3 x 3, then along rows and along columns by
// the average half-length of its runs. stats receives the Otsu statistics.
cv::Mat brightRegionMask(const cv::Mat& colour, OtsuStats& stats);

// The automatic white-balance estimate of a three-channel 8-bit, 16-bit or
// float image (read only, rows may have gaps), measured on its bilinear
// 512 x 512 scaling at its own depth, the bright regions chosen on the 8-bit
// view of that scaling, the levels of the options taken to the image's full
// scale (balanceFullScale); gains above 255 saturate. stats receives the Otsu
// statistics of its (8-bit view's) grey image, even when no balance can be
// estimated; an empty image leaves them alone.
// With a fallback every non-empty image is balanced, the fallback measuring
// the same 512 x 512 view. The shades-of-grey estimate measures that view
// too, the white point the image's own samples (balanceLattice); both
// balance every image with light in it (the fallback is not needed): a
// black one has none.
std::optional<Balance> whiteBalance(const cv::Mat& image, OtsuStats& stats,
                                    const BalanceOptions& options = {});

// Applies gains in place to a three-channel image of 8 or 16 bits or float:
// each level v becomes min(255, floor(v * gain / 64)) at 8 bits,
// min(65535, floor(v * gain / 64)) at 16, v * (gain / 64) at float (not
// clipped).
void applyGains(cv::Mat& colour, const Gains& gains);

// The 1 x 256 three-channel table of applyGains, for cv::LUT.
cv::Mat gainLookup(const Gains& gains);

// The saturation level of an Otsu split: the geometric mean of its lower
// class mean and its threshold in single precision, rounded half up. A lower
// mean that is not a number or negative gives 0 and one beyond every level
// 256, instead of an undefined conversion: a host may have set the member to
// anything before the first split was found.
int saturationLevel(float lowMean, int threshold);

// The white balance as an operation ("balance"): its estimate applied to the
// frame through the gain tables.
Operation balanceOperation();
// The white balance's options (clip, fallback) as every operation that starts
// with a white balance takes them; `what` names that balance in their helps.
std::vector<OptionSpec> balanceOptionSpecs(const std::string& what);
BalanceOptions balanceOptionsFrom(const OptionValues& values);
// Why no balance was found, with what to try.
std::string noBalanceReason(const std::string& what, const BalanceOptions& options);
// The gains, gains_64, means and method fields of a record (the means in the
// frame's own units).
void reportBalance(const Balance& balance, Report& report);

} // namespace kest
