// Wavelet background correction of a colour image, in place: white balance,
// a flat background for the brightness, weak colour removed, a light blur, at
// the frame's own depth.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "frame/levels.hpp"
#include "frame/parallel.hpp"
#include "frame/reuse.hpp"
#include "frame/rows.hpp"
#include "wavelet/wavelet.hpp"

namespace kest {

int backgroundLevels(int width, int height)
{
    int levels = 0;
    for (int side = std::max(width, height); side > 256; side /= 2)
        ++levels;
    return levels;
}

int maxBackgroundLevels(int width, int height)
{
    int levels = 0;
    for (long long side = 4; side <= std::min(width, height); side *= 2)
        ++levels;
    return std::max(levels, backgroundLevels(width, height));
}

int levelsFor(const BackgroundOptions& options, int width, int height)
{
    return options.levels != 0 ? options.levels : backgroundLevels(width, height);
}

bool isValidBackgroundOptions(const BackgroundOptions& options, int width, int height)
{
    return options.levels >= 0 && options.levels <= maxBackgroundLevels(width, height) &&
           (!options.background || (*options.background >= 0 && *options.background <= 255)) &&
           isValidBalanceOptions(options.balance);
}

namespace {

// The smallest multiple of 2^levels at or above side with at least two band
// samples; 0 beyond an int.
int fittedSide(int side, int levels)
{
    const long long step = 1LL << levels;
    const long long fitted = std::max((side + step - 1) / step * step, 2 * step);
    return fitted <= std::numeric_limits<int>::max() ? static_cast<int>(fitted) : 0;
}

// The coefficient that a plane of one level takes in the coarsest band: a
// constant has no details, so each pass of each level only scales it.
float flatCoefficient(int level, int levels)
{
    float coefficient = static_cast<float>(level) - 128.0f;
    for (int pass = 0; pass < 2 * levels; ++pass)
        coefficient *= kLiftingScale;
    return coefficient;
}

} // namespace

cv::Size backgroundPadding(int width, int height, int levels, bool fit)
{
    const int optimalWidth = cv::getOptimalDFTSize(width);
    const int optimalHeight = cv::getOptimalDFTSize(height);
    if (isTransformableSize(optimalWidth, optimalHeight, levels))
        return {optimalWidth, optimalHeight};
    if (!fit || levels < 1 || levels > 29)
        return {};
    const cv::Size fitted(fittedSide(width, levels), fittedSide(height, levels));
    return isTransformableSize(fitted.width, fitted.height, levels) ? fitted : cv::Size();
}

bool isFlattenable(int width, int height, int levels)
{
    return !backgroundPadding(width, height, levels).empty();
}

namespace {

// A float image of this size, or false when there is no memory for it.
bool allocatePlane(cv::Size size, cv::Mat& plane)
{
    try {
        createKept(plane, size, CV_32FC1);
    } catch (const cv::Exception& e) {
        if (e.code != cv::Error::StsNoMem)
            throw;
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// flattenBackground in plane, a float image of backgroundPadding's size.
void flattenInto(cv::Mat& value, cv::Mat& plane, int levels, const BackgroundOptions& options)
{
    const int width = plane.cols;
    const int height = plane.rows;
    // Shifted by -128: whole numbers, exact in single precision. The margin
    // takes part in the band mean and in the edges' coefficients: copies of
    // the last column and row keep it from pulling either towards mid-grey.
    // The rows enter the transform's first pass as they are converted, and
    // leave its last one straight into the plane, each rounded half to even
    // and saturated: the float image is walked two times fewer.
    const RowSource shifted = [&](int r, float* row) {
        const unsigned char* levels = value.ptr(std::min(r, value.rows - 1));
        for (int c = 0; c < value.cols; ++c)
            row[c] = static_cast<float>(levels[c]) - 128.0f;
        std::fill(row + value.cols, row + width, row[value.cols - 1]);
    };
    const RowSink back = [&](int r, const float* row) {
        if (r < value.rows)
            cv::Mat(1, value.cols, CV_32FC1, const_cast<float*>(row))
                .convertTo(value.row(r), CV_8U, 1.0, 128.0);
    };
    forwardTransform(plane, levels, shifted);
    if (options.background)
        plane(cv::Rect(0, 0, width >> levels, height >> levels))
            .setTo(flatCoefficient(*options.background, levels));
    else
        flattenApproximation(plane, levels);
    inverseTransform(plane, levels, back);
}

// The colour passes work through rows of about 64 KB of pixels at a time, so
// that a piece's rows stay in its core's cache from one step to the next and
// no whole-frame HSV image is needed. Every step is OpenCV's own on those
// rows, and the conversions and the threshold work pixel by pixel, so the
// pieces give exactly the whole-frame results.
int chunkRows(int width)
{
    return std::max(1, (64 << 10) / (3 * width));
}

// rows(begin, end, hsv, scratch) over chunks of rows; hsv holds their
// pixels, scratch is the piece's own for any other step.
template <typename Rows> void inChunks(const cv::Mat& colour, const Rows& rows)
{
    const int chunk = chunkRows(colour.cols);
    const int64_t samples = static_cast<int64_t>(colour.cols) * colour.rows * 3;
    parallelFor(colour.rows, samples, [&](int begin, int end) {
        cv::Mat hsv(std::min(chunk, end - begin), colour.cols, CV_8UC3);
        cv::Mat scratch;
        for (int r = begin; r < end; r += chunk) {
            const int last = std::min(end, r + chunk);
            cv::Mat rowsOfHsv = hsv.rowRange(0, last - r);
            rows(r, last, rowsOfHsv, scratch);
        }
    });
}

// The gains (when given), then the hue, saturation and value planes.
void toPlanes(cv::Mat& colour, const cv::Mat* gains, cv::Mat (&planes)[3])
{
    inChunks(colour, [&](int begin, int end, cv::Mat& hsv, cv::Mat&) {
        cv::Mat rows = colour.rowRange(begin, end);
        if (gains)
            cv::LUT(rows, *gains, rows);
        cv::cvtColor(rows, hsv, cv::COLOR_BGR2HSV);
        cv::Mat pieces[3];
        for (int k = 0; k < 3; ++k)
            pieces[k] = planes[k].rowRange(begin, end);
        cv::split(hsv, pieces);
    });
}

// Saturations below minimum cleared (none for a minimum below 1), the value
// blurred, and the planes back to colour.
void fromPlanes(cv::Mat (&planes)[3], int minimum, bool blur, cv::Mat& colour)
{
    inChunks(colour, [&](int begin, int end, cv::Mat& hsv, cv::Mat& scratch) {
        cv::Mat pieces[3];
        for (int k = 0; k < 3; ++k)
            pieces[k] = planes[k].rowRange(begin, end);
        // To zero at minimum - 1: saturations below minimum are cleared, the
        // others kept. Only this piece reads its saturations.
        if (minimum > 0)
            cv::threshold(pieces[1], pieces[1], minimum - 1, 0, cv::THRESH_TOZERO);
        // The value plane is only read here: the rows around a piece's own
        // are the unblurred ones, as in a whole-plane blur.
        if (blur)
            pieces[2] = blurredRows(planes[2], begin, end, scratch);
        cv::merge(pieces, 3, hsv);
        cv::Mat rows = colour.rowRange(begin, end);
        cv::cvtColor(hsv, rows, cv::COLOR_HSV2BGR);
    });
}

// correctBackground, the gains (a gainLookup table) applied first when
// given; on false the image has taken only the gains.
bool correctWithGains(cv::Mat& colour, OtsuStats& stats, const BackgroundOptions& options,
                      const cv::Mat* gains)
{
    const int levels = levelsFor(options, colour.cols, colour.rows);
    // The float image first: without it nothing but the gains is done.
    const cv::Size padded = backgroundPadding(colour.cols, colour.rows, levels, options.fit);
    cv::Mat plane;
    if (!padded.empty() && !allocatePlane(padded, plane)) {
        if (gains)
            cv::LUT(colour, *gains, colour);
        return false;
    }
    cv::Mat planes[3];
    for (cv::Mat& eight : planes)
        createKept(eight, colour.size(), CV_8UC1);
    toPlanes(colour, gains, planes);
    if (!padded.empty())
        flattenInto(planes[2], plane, levels, options);
    plane.release();

    int minimum = 0;
    if (!options.keepColour) {
        const int threshold = otsuThreshold(planes[1], 1, stats);
        minimum = saturationLevel(stats.lowMean, threshold);
    }
    fromPlanes(planes, minimum, !options.noBlur, colour);
    return true;
}

// ---- Frames deeper than 8 bits ----
//
// A 16-bit or float frame is corrected in single precision with its samples
// over their full scale (1.0): its gains measured on its measurementView, its HSV
// planes in float, the background flattened in the same units, and each
// sample rounded (16 bits, saturated at 65535) or kept (float, above 1.0
// too) once at the end. The 8-bit levels of the correction (the shift of
// 128, a flattened background level, the saturation threshold) are levels
// of the 8-bit scale at the frame's depth, through levelAt.

// The white-balance gains at the frame's depth: each 16-bit sample v becomes
// min(65535, floor(v x gain / 64)), as applyGains does at 8 bits; a float
// sample v x (gain / 64), above 1.0 too.
void applyDeepGains(cv::Mat& colour, const Gains& gains)
{
    const int factors[3] = {gains.blue, gains.green, gains.red};
    for (int y = 0; y < colour.rows; ++y) {
        if (colour.depth() == CV_16U) {
            unsigned short* row = colour.ptr<unsigned short>(y);
            for (int x = 0; x < colour.cols * 3; ++x)
                row[x] = static_cast<unsigned short>(std::min(row[x] * factors[x % 3] / 64, 65535));
        } else {
            float* row = colour.ptr<float>(y);
            for (int x = 0; x < colour.cols * 3; ++x)
                row[x] *= static_cast<float>(factors[x % 3]) / 64.0f;
        }
    }
}

// The value plane (float, over its full scale) flattened as flattenInto does
// an 8-bit one, in plane; values below 0 become 0, those above ceiling
// become ceiling. A 16-bit frame's ceiling is its full scale, where its value
// saturates before the colour is rebuilt from it, as an 8-bit one's does, so
// that a bright colour keeps its hue; a float frame has none.
void flattenDeepInto(cv::Mat& value, cv::Mat& plane, int levels, const BackgroundOptions& options,
                     float ceiling)
{
    const int width = plane.cols;
    const int height = plane.rows;
    const float shift = static_cast<float>(levelAt(128, CV_32F));
    const RowSource shifted = [&](int r, float* row) {
        const float* levels = value.ptr<float>(std::min(r, value.rows - 1));
        for (int c = 0; c < value.cols; ++c)
            row[c] = levels[c] - shift;
        std::fill(row + value.cols, row + width, row[value.cols - 1]);
    };
    const RowSink back = [&](int r, const float* row) {
        if (r >= value.rows)
            return;
        float* levels = value.ptr<float>(r);
        for (int c = 0; c < value.cols; ++c)
            levels[c] = std::clamp(row[c] + shift, 0.0f, ceiling);
    };
    forwardTransform(plane, levels, shifted);
    if (options.background) {
        float coefficient = static_cast<float>(levelAt(*options.background, CV_32F)) - shift;
        for (int pass = 0; pass < 2 * levels; ++pass)
            coefficient *= kLiftingScale;
        plane(cv::Rect(0, 0, width >> levels, height >> levels)).setTo(coefficient);
    } else {
        flattenApproximation(plane, levels);
    }
    inverseTransform(plane, levels, back);
}

// The passes over a deep frame's colour, a chunk of rows at a time on the
// pool as inChunks does at 8 bits; hsv is a float chunk of the piece's own.
template <typename Rows> void inDeepChunks(const cv::Mat& colour, const Rows& rows)
{
    const int chunk = std::max(1, (64 << 10) / (3 * static_cast<int>(sizeof(float)) * colour.cols));
    const int64_t samples = static_cast<int64_t>(colour.cols) * colour.rows * 3;
    parallelFor(colour.rows, samples, [&](int begin, int end) {
        cv::Mat hsv(std::min(chunk, end - begin), colour.cols, CV_32FC3);
        cv::Mat scratch;
        for (int r = begin; r < end; r += chunk) {
            const int last = std::min(end, r + chunk);
            cv::Mat rowsOfHsv = hsv.rowRange(0, last - r);
            rows(r, last, rowsOfHsv, scratch);
        }
    });
}

// backgroundCorrection of a 16-bit or float frame.
BackgroundResult deepBackgroundCorrection(cv::Mat& colour, OtsuStats& stats, const BackgroundOptions& options)
{
    const int depth = colour.depth();
    const double fullScale = levelAt(255, depth);
    BackgroundResult result;
    result.outcome = BackgroundOutcome::NoBalance;
    double scale = 1;
    cv::Mat view = measurementView(colour, scale);
    if (view.empty())
        return result;
    result.balance = whiteBalance(view, stats, options.balance);
    if (!result.balance)
        return result;
    view.release();
    const Gains gains = result.balance->gains;
    result.outcome = BackgroundOutcome::TooSmall;
    if (backgroundLevels(colour.cols, colour.rows) == 0) {
        applyDeepGains(colour, gains);
        return result;
    }
    result.levels = levelsFor(options, colour.cols, colour.rows);
    result.outcome = BackgroundOutcome::NoMemory;
    const cv::Size padded = backgroundPadding(colour.cols, colour.rows, result.levels, options.fit);
    cv::Mat plane;
    if (!padded.empty() && !allocatePlane(padded, plane)) {
        applyDeepGains(colour, gains);
        return result;
    }

    // The gains, the HSV planes and the saturations' 8-bit levels, by rows.
    cv::Mat planes[3];
    for (cv::Mat& floats : planes)
        floats.create(colour.size(), CV_32FC1);
    cv::Mat saturation8;
    if (!options.keepColour)
        saturation8.create(colour.size(), CV_8UC1);
    inDeepChunks(colour, [&](int begin, int end, cv::Mat& hsv, cv::Mat&) {
        cv::Mat rows = colour.rowRange(begin, end);
        applyDeepGains(rows, gains);
        rows.convertTo(hsv, CV_32F, 1.0 / fullScale);
        cv::cvtColor(hsv, hsv, cv::COLOR_BGR2HSV);
        cv::Mat pieces[3];
        for (int k = 0; k < 3; ++k)
            pieces[k] = planes[k].rowRange(begin, end);
        cv::split(hsv, pieces);
        if (!saturation8.empty())
            pieces[1].convertTo(saturation8.rowRange(begin, end), CV_8U, 255.0);
    });
    if (!padded.empty())
        flattenDeepInto(planes[2], plane, result.levels, options,
                        depth == CV_16U ? 1.0f : std::numeric_limits<float>::infinity());
    plane.release();
    // The threshold comes from the saturations' 8-bit histogram, as at 8
    // bits, and clears the samples whose 8-bit saturation is below it.
    int minimum = 0;
    if (!options.keepColour) {
        const int threshold = otsuThreshold(saturation8, 1, stats);
        minimum = saturationLevel(stats.lowMean, threshold);
    }
    inDeepChunks(colour, [&](int begin, int end, cv::Mat& hsv, cv::Mat& scratch) {
        cv::Mat pieces[3];
        for (int k = 0; k < 3; ++k)
            pieces[k] = planes[k].rowRange(begin, end);
        if (minimum > 0)
            pieces[1].setTo(0, saturation8.rowRange(begin, end) < minimum);
        if (!options.noBlur)
            pieces[2] = blurredRows(planes[2], begin, end, scratch);
        cv::merge(pieces, 3, hsv);
        cv::cvtColor(hsv, hsv, cv::COLOR_HSV2BGR);
        cv::Mat rows = colour.rowRange(begin, end);
        hsv.convertTo(rows, depth, fullScale);
    });

    result.padded = padded;
    result.fitted = !padded.empty() && !isFlattenable(colour.cols, colour.rows, result.levels);
    result.outcome = padded.empty() ? BackgroundOutcome::NotFlattened : BackgroundOutcome::Corrected;
    return result;
}

} // namespace

bool flattenBackground(cv::Mat& value, int levels, const BackgroundOptions& options)
{
    CV_Assert(value.type() == CV_8UC1 && !value.empty());
    CV_Assert(!options.background || (*options.background >= 0 && *options.background <= 255));
    const cv::Size padded = backgroundPadding(value.cols, value.rows, levels, options.fit);
    if (padded.empty())
        return true;
    cv::Mat plane;
    if (!allocatePlane(padded, plane))
        return false;
    flattenInto(value, plane, levels, options);
    return true;
}

bool correctBackground(cv::Mat& colour, OtsuStats& stats, const BackgroundOptions& options)
{
    CV_Assert(colour.type() == CV_8UC3 && !colour.empty() &&
              isValidBackgroundOptions(options, colour.cols, colour.rows));
    if (backgroundLevels(colour.cols, colour.rows) == 0)
        return false;
    return correctWithGains(colour, stats, options, nullptr);
}

bool isBackgroundDone(BackgroundOutcome outcome)
{
    return outcome == BackgroundOutcome::Corrected || outcome == BackgroundOutcome::NotFlattened;
}

bool isBackgroundInput(const cv::Mat& colour)
{
    return !colour.empty() && colour.channels() == 3 &&
           (colour.depth() == CV_8U || colour.depth() == CV_16U || colour.depth() == CV_32F);
}

BackgroundResult backgroundCorrection(cv::Mat& colour, OtsuStats& stats, const BackgroundOptions& options)
{
    CV_Assert(isBackgroundInput(colour) && isValidBackgroundOptions(options, colour.cols, colour.rows));
    if (colour.depth() != CV_8U)
        return deepBackgroundCorrection(colour, stats, options);
    BackgroundResult result;
    result.outcome = BackgroundOutcome::NoBalance;
    result.balance = whiteBalance(colour, stats, options.balance);
    if (!result.balance)
        return result;
    const cv::Mat gains = gainLookup(result.balance->gains);
    result.outcome = BackgroundOutcome::TooSmall;
    if (backgroundLevels(colour.cols, colour.rows) == 0) {
        cv::LUT(colour, gains, colour);
        return result;
    }
    result.levels = levelsFor(options, colour.cols, colour.rows);
    result.outcome = BackgroundOutcome::NoMemory;
    // The gains go in with the first colour pass.
    if (!correctWithGains(colour, stats, options, &gains))
        return result;
    result.padded = backgroundPadding(colour.cols, colour.rows, result.levels, options.fit);
    result.fitted = !result.padded.empty() && !isFlattenable(colour.cols, colour.rows, result.levels);
    result.outcome = result.padded.empty() ? BackgroundOutcome::NotFlattened : BackgroundOutcome::Corrected;
    return result;
}

} // namespace kest
