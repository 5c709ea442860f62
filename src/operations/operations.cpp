// Every operation the hosts offer, in the order they list them, and the
// hosts' defaults where they differ from the library's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "balance/balance.hpp"
#include "calibration/calibration.hpp"
#include "filters/filters.hpp"
#include "flatfield/flatfield.hpp"
#include "frame/levels.hpp"
#include "frame/parallel.hpp"
#include "geometry/geometry.hpp"
#include "tone/tone.hpp"
#include "wavelet/wavelet.hpp"

namespace kest {

namespace {

// What a correction did to the frame's samples, for every record: the
// fraction changed, and the fraction driven to the depth's black or white
// that were not there, with a warning when that is more than 1 %. Black and
// white are 0 and 255 at 8 bits, 0 and 65535 at 16; a float sample has no
// top, so there a sample is clipped when it is newly at or below 0.
void reportSamples(const cv::Mat& before, const cv::Mat& after, Report& report)
{
    const int depth = before.depth();
    if (before.empty() || before.size() != after.size() || before.type() != after.type() ||
        (depth != CV_8U && depth != CV_16U && depth != CV_32F))
        return;
    double changedFraction = 0, clipped = 0;
    if (depth == CV_8U) {
        // One pass over both frames, in pieces whose counts fit 8-bit lanes: a
        // batch's record costs no planes of its own.
        // Rows on the thread pool, each row's counts apart and added after.
        const int width = before.cols * before.channels();
        std::vector<std::int64_t> rowChanged(size_t(before.rows)), rowClipped(size_t(before.rows));
        parallelFor(before.rows, std::int64_t(width) * before.rows * 2, [&](int first, int last) {
            for (int y = first; y < last; ++y) {
                const unsigned char* b = before.ptr<unsigned char>(y);
                const unsigned char* a = after.ptr<unsigned char>(y);
                std::int64_t changed = 0, clippedCount = 0;
                for (int start = 0; start < width; start += 255) {
                    const int end = std::min(width, start + 255);
                    unsigned char pieceChanged = 0, pieceClipped = 0;
                    for (int x = start; x < end; ++x) {
                        pieceChanged = static_cast<unsigned char>(pieceChanged + (b[x] != a[x]));
                        // (v + 1) mod 256 < 2: v is 0 or 255.
                        const bool extremeAfter = static_cast<unsigned char>(a[x] + 1) < 2;
                        const bool extremeBefore = static_cast<unsigned char>(b[x] + 1) < 2;
                        pieceClipped =
                            static_cast<unsigned char>(pieceClipped + (extremeAfter & !extremeBefore));
                    }
                    changed += pieceChanged;
                    clippedCount += pieceClipped;
                }
                rowChanged[size_t(y)] = changed;
                rowClipped[size_t(y)] = clippedCount;
            }
        });
        std::int64_t changed = 0, clippedCount = 0;
        for (int y = 0; y < before.rows; ++y) {
            changed += rowChanged[size_t(y)];
            clippedCount += rowClipped[size_t(y)];
        }
        const double total = double(before.total() * size_t(before.channels()));
        changedFraction = double(changed) / total;
        clipped = double(clippedCount) / total;
    } else {
        const cv::Mat b = before.reshape(1);
        const cv::Mat a = after.reshape(1);
        const double white = levelAt(255, depth);
        cv::Mat changed, extremeAfter, extremeBefore;
        cv::compare(b, a, changed, cv::CMP_NE);
        if (depth == CV_32F) {
            extremeAfter = a <= 0;
            extremeBefore = b <= 0;
        } else {
            extremeAfter = (a == 0) | (a == white);
            extremeBefore = (b == 0) | (b == white);
        }
        const double total = double(b.total());
        clipped = cv::countNonZero(extremeAfter & ~extremeBefore) / total;
        changedFraction = cv::countNonZero(changed) / total;
    }
    report.set("changed", changedFraction);
    report.set("clipped", clipped);
    if (clipped > 0.01) {
        char text[128];
        std::snprintf(text, sizeof text,
                      depth == CV_32F ? "%.1f %% of the samples were driven to black or below"
                                      : "%.1f %% of the samples were driven to black or white",
                      100 * clipped);
        report.warnings.push_back(text);
    }
}

Operation measured(Operation operation)
{
    if (!operation.resultLikeInput)
        return operation;
    operation.run = [run = operation.run](OperationFrame& frame, const OptionValues& values,
                                          const Resources& resources) {
        const bool copied = frame.imageIsOriginal && frame.original.data != frame.image.data &&
                            frame.original.size() == frame.image.size() &&
                            frame.original.type() == frame.image.type();
        const cv::Mat before = copied ? frame.original : frame.image.clone();
        Report report = run(frame, values, resources);
        if (report.done && frame.fileResult.empty())
            reportSamples(before, frame.image, report);
        return report;
    };
    return operation;
}

} // namespace

const std::vector<Operation>& operations()
{
    static const std::vector<Operation> all = [] {
        std::vector<Operation> list;
        for (Operation operation : {
                 balanceOperation(),
                 backgroundOperation(),
                 flatFieldOperation(),
                 applyGainOperation(),
                 smoothOperation(),
                 denoiseOperation(),
                 flipOperation(),
                 toneOperation(),
                 spectrumOperation(),
             })
            list.push_back(measured(std::move(operation)));
        return list;
    }();
    return all;
}

namespace {

constexpr long long kHostBalanceFloor = 32;

} // namespace

Value defaultOf(const Operation& operation, const OptionSpec& option, Defaults defaults)
{
    // The hosts' profile, each earned on the quality benchmark where it
    // concerns a picture's look (docs/quality.md). Padding to fit: without it the common camera sizes
    // (2592 x 1944, 4000 x 3000) keep their uneven background. A gain cap of
    // 4: uncapped, the gains under dark objects reach 100 and more. A floor of
    // 32 for the white balance's bright regions: a dark frame's noise (levels
    // 0 to 30) otherwise gives "bright regions" of means near 20 and gains
    // that colour the frame.
    static const std::map<std::pair<std::string, std::string>, Value> host = {
        // The light fitted as a smooth surface and divided out of every
        // channel alike: the wavelet correction's white balance, weak-colour
        // removal and flattened coarsest band cost detail, colour and black
        // (on the benchmark's cases detail kept 0.87 -> 0.99, colour kept
        // 0.93 -> 0.98, no false colour in black). The wavelet settings
        // below serve --method wavelet.
        {{"background", "method"}, "surface"},
        {{"background", "fit"}, true},
        // As many wavelet levels as the frame takes, and weak colour kept: at
        // auto levels a 512-pixel frame gets one level and the correction
        // acts as a high-pass filter (on the benchmark's cases detail kept
        // 0.52 and colour kept 0.85, against 0.87 and 0.93).
        {{"background", "levels"}, "most"},
        {{"background", "keep_colour"}, true},
        // The flat field's light as a smooth surface through each region's
        // brightest part: the frequency-domain map draws halos around dark
        // objects and lifts black (on the benchmark's photographs 15.3 dB
        // against 20.1 for doing nothing; the surface is at or above it).
        {{"flatfield", "method"}, "surface"},
        {{"flatfield", "max_gain"}, 4.0},
        // The white point: on the benchmark's casts (highlights clipped) a
        // median error of 0.6 degrees against 2.3 for the bright regions,
        // and frames without a cast left as they are (median 0.0 degrees
        // against 2.0).
        {{"balance", "estimate"}, "white-point"},
        {{"balance", "floor"}, kHostBalanceFloor},
        {{"background", "floor"}, kHostBalanceFloor},
        {{"flatfield", "floor"}, kHostBalanceFloor},
        // Grey mode at the frame's own light: targets from the balanced green
        // over the blue plane's light give a colour photograph a median gain
        // of 2 and clip.
        {{"flatfield", "grey_own_level"}, true},
        // The thresholded median: the switching median changes several per
        // cent of a clean photograph's samples and leaves an isolated impulse
        // on a flat field in place.
        {{"denoise", "threshold"}, kImpulseThreshold},
    };
    if (defaults == Defaults::Host) {
        const auto found = host.find({operation.name, option.name});
        if (found != host.end())
            return found->second;
    }
    return option.defaultValue;
}

} // namespace kest
