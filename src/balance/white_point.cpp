// The white-point estimate of the light: each channel's brightest level, and
// for a channel that clipped, its white carried over from the channels that
// did not, by where their upper ends lie below their whites (where two
// clipped, the second kept near the first), or by the colour of the frame's
// edges where those agree with the channels' whites.
#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "balance/balance.hpp"
#include "tone/tone.hpp"

namespace kest {

namespace {

// The channels' samples of the pixels that hold a number, blue, green, red.
template <typename Sample> std::vector<double> samplesOf(const cv::Mat& colour, int channel)
{
    std::vector<double> samples;
    samples.reserve(colour.total());
    for (int y = 0; y < colour.rows; ++y) {
        const Sample* row = colour.ptr<Sample>(y);
        for (int x = 0; x < colour.cols; ++x, row += 3) {
            if constexpr (!std::is_integral_v<Sample>)
                if (std::isnan(row[0]) || std::isnan(row[1]) || std::isnan(row[2]))
                    continue;
            samples.push_back(row[channel]);
        }
    }
    return samples;
}

// The logs of the channels' mean edge strengths (the gradient magnitude of
// the frame blurred by kWhitePointEdgeBlur), over the pixels none of whose
// neighbours within kWhitePointEdgeMargin holds a sample at the top or one
// that is not a number: the edges of a frame whose scene is grey on the
// whole have the light's colour. False when no such pixel has an edge in
// every channel. The samples are taken to the 8-bit scale first, so that
// every depth gives the same ratios.
bool edgeStrengths(const cv::Mat& colour, double full, double logEdges[3])
{
    cv::Mat samples;
    colour.convertTo(samples, CV_32F, 255.0 / full);
    cv::Mat usable(samples.size(), CV_8UC1);
    for (int y = 0; y < samples.rows; ++y) {
        cv::Vec3f* row = samples.ptr<cv::Vec3f>(y);
        unsigned char* out = usable.ptr(y);
        for (int x = 0; x < samples.cols; ++x) {
            bool inside = true;
            for (int c = 0; c < 3; ++c) {
                if (std::isnan(row[x][c])) {
                    row[x][c] = 0;
                    inside = false;
                } else if (row[x][c] >= kWhitePointTop) {
                    inside = false;
                }
            }
            out[x] = inside ? 255 : 0;
        }
    }
    const int side = 2 * kWhitePointEdgeMargin + 1;
    cv::erode(usable, usable, cv::Mat::ones(side, side, CV_8UC1));
    cv::Mat blurred, dx, dy;
    cv::GaussianBlur(samples, blurred, cv::Size(), kWhitePointEdgeBlur);
    cv::Sobel(blurred, dx, CV_32F, 1, 0);
    cv::Sobel(blurred, dy, CV_32F, 0, 1);
    double sums[3] = {};
    long long count = 0;
    for (int y = 0; y < usable.rows; ++y) {
        const unsigned char* inside = usable.ptr(y);
        const cv::Vec3f* gx = dx.ptr<cv::Vec3f>(y);
        const cv::Vec3f* gy = dy.ptr<cv::Vec3f>(y);
        for (int x = 0; x < usable.cols; ++x) {
            if (!inside[x])
                continue;
            ++count;
            for (int c = 0; c < 3; ++c)
                sums[c] += std::hypot(double(gx[x][c]), double(gy[x][c]));
        }
    }
    for (int c = 0; c < 3; ++c) {
        if (count == 0 || !(sums[c] > 0) || !std::isfinite(sums[c]))
            return false;
        logEdges[c] = std::log(sums[c] / double(count));
    }
    return true;
}

// The rim's white of clipped channel c: over the pixels whose c sample lies
// from kWhitePointRimLow times the top up to it and whose references are
// not at the top (the shoulders of what clipped in c), c's ratio to each
// reference at the kWhitePointRimQuantile of those ratios, times that
// reference's white; the geometric mean over the references. Where a
// coloured object crowds c's top, its shoulders share the rim with a
// white's, and the lower ratios are the white's. Zero when fewer than
// kWhitePointRimPixels pixels are on the rim.
template <typename Sample>
double rimWhite(const cv::Mat& colour, int c, const std::vector<int>& references, const double level[3],
                double top, double full)
{
    const double low = kWhitePointRimLow * top;
    // The least level a ratio is taken over: one on the 8-bit scale.
    const double least = full / 255.0;
    std::vector<double> ratios[3];
    for (int y = 0; y < colour.rows; ++y) {
        const Sample* row = colour.ptr<Sample>(y);
        for (int x = 0; x < colour.cols; ++x, row += 3) {
            const double v = row[c];
            if (!(v >= low && v < top))
                continue;
            bool shoulder = true;
            for (int k : references)
                shoulder = shoulder && double(row[k]) < top; // false for a sample that is not a number
            if (!shoulder)
                continue;
            for (int k : references)
                ratios[k].push_back(v / std::max(double(row[k]), least));
        }
    }
    double logs = 0;
    for (int k : references) {
        std::vector<double>& r = ratios[k];
        if (r.size() < kWhitePointRimPixels)
            return 0;
        const size_t at = size_t(kWhitePointRimQuantile * double(r.size() - 1));
        std::nth_element(r.begin(), r.begin() + long(at), r.end());
        logs += std::log(r[at] * level[k]);
    }
    return std::exp(logs / double(references.size()));
}

template <typename Sample> Balance estimate(const cv::Mat& colour, double full)
{
    std::vector<double> samples[3];
    for (int c = 0; c < 3; ++c)
        samples[c] = samplesOf<Sample>(colour, c);
    const size_t count = samples[0].size();
    // The samples that round to 254 or 255 on the 8-bit scale: those at the
    // sensor's top, where a channel that the light drives past it piles up.
    const double top = kWhitePointTop * full / 255.0;
    // The n-th brightest sample (0-based), the samples reordered.
    const auto nth = [count](std::vector<double>& values, size_t n) {
        n = std::min(n, count - 1);
        std::nth_element(values.begin(), values.begin() + long(n), values.end(), std::greater<double>());
        return values[n];
    };
    // Pixels at the top in every channel (more of them than the hot pixels
    // set aside): the scene's white clipped whole. Its white is then the
    // top in each channel alike; a channel with more of its samples there
    // owes them to the scene's colour (a red car's red), which the light's
    // cannot be told from: no channel is taken as clipped, and the frame is
    // not given a cast it may not have.
    size_t whiteAtTop = 0;
    for (size_t i = 0; i < count; ++i)
        whiteAtTop += samples[0][i] >= top && samples[1][i] >= top && samples[2][i] >= top;
    const bool whiteClipped = double(whiteAtTop) > kWhitePointOutliers * double(count);
    // The brightest level, the few brightest samples (hot pixels, specks of
    // a saturated colour) set aside.
    const size_t outliers = size_t(kWhitePointOutliers * double(count));
    double brightest[3] = {}, level[3] = {};
    size_t atTop[3] = {};
    for (int c = 0; c < 3 && count > 0; ++c) {
        brightest[c] = nth(samples[c], outliers);
        atTop[c] =
            size_t(std::count_if(samples[c].begin(), samples[c].end(), [top](double v) { return v >= top; }));
        level[c] = brightest[c];
    }
    // A channel clipped when clearly more of its samples sit at the top than
    // of the least crowded channel's: a white highlight reaches the top in
    // every channel together, a channel the light drives past it gets there
    // alone and with more pixels. The brightest level of a channel that did
    // not clip is its white.
    const size_t least = std::min({atTop[0], atTop[1], atTop[2]});
    bool clipped[3];
    size_t crowded = 0;
    for (int c = 0; c < 3; ++c) {
        clipped[c] =
            !whiteClipped && count > 0 && brightest[c] >= top &&
            double(atTop[c]) > kWhitePointCrowding * double(least) + kWhitePointShare * double(count);
        if (clipped[c])
            crowded = std::max(crowded, atTop[c]);
    }
    if (crowded > 0) {
        // The level each channel reaches over as many of its brightest
        // samples as a clipped channel has at the top: where its upper end
        // lies below its white. A reference's offset, the log of that level
        // over its white, is measured; the clipped channel's is read off the
        // straight line through the references' offsets over the channels'
        // order in the spectrum (blue, green, red), flat with one reference.
        // A warm scene's bright parts put red's upper end nearer its white
        // than green's, and green's than blue's.
        double matched[3];
        for (int c = 0; c < 3; ++c)
            matched[c] = nth(samples[c], crowded);
        std::vector<int> references;
        for (int c = 0; c < 3; ++c)
            if (!clipped[c] && matched[c] > 0 && brightest[c] > 0)
                references.push_back(c);
        bool coloured[3] = {};
        if (references.empty()) {
            // Every channel clipped: the matched levels stand for them all.
            for (int c = 0; c < 3; ++c)
                level[c] = matched[c];
        } else {
            // The clipped channels from the least crowded up, each at its own
            // rank, where the references lie least far below their whites.
            // With one reference and two clipped, the more crowded one's
            // count may be a coloured object at the top (a red saucer), not
            // the light: the reference's drop at that rank says how far down
            // the scene's upper end reaches, not where the channel's white
            // lies, and would put the white far above the clip. Its white is
            // put no further from the nearer of the reference and the channel
            // found first, in logs, than kWhitePointStep times their step per
            // channel.
            int order[3] = {0, 1, 2};
            std::stable_sort(order, order + 3, [&](int a, int b) { return atTop[a] < atTop[b]; });
            int found = -1;
            for (int c : order) {
                if (!clipped[c])
                    continue;
                double at[3];
                for (int k = 0; k < 3; ++k)
                    at[k] = nth(samples[k], atTop[c]);
                const auto offset = [&](int k) { return std::log(at[k] / brightest[k]); };
                const int first = references.front(), last = references.back();
                const double line = first == last
                                        ? offset(first)
                                        : offset(first) + (offset(last) - offset(first)) * double(c - first) /
                                                              double(last - first);
                level[c] = std::max(at[c], 0.0) * std::exp(-line);
                // The references far below their whites at this rank: what
                // crowds the channel's top is mostly a coloured object's, and
                // the line may carry its white far above the light's.
                coloured[c] = line < -kWhitePointRimDrop;
                if (found >= 0 && level[found] > 0) {
                    const int low = std::min(first, found), high = std::max(first, found);
                    if (c < low || c > high) {
                        const int nearer = c < low ? low : high;
                        const double step = std::abs(std::log(level[high] / level[low])) / double(high - low);
                        level[c] = std::min(level[c], level[nearer] * std::exp(kWhitePointStep * step *
                                                                               std::abs(c - nearer)));
                    }
                }
                if (references.size() == 1)
                    found = c;
            }
        }
        // One channel clipped: the edges' colour is a second opinion on its
        // white. The two references measure one ratio of the light's colour
        // exactly; where the edges give that ratio too, and the clipped
        // channel's white they give lies near the line's, theirs is taken.
        double edges[3];
        if (references.size() == 2 && edgeStrengths(colour, full, edges)) {
            const int a = references.front(), b = references.back();
            const int c = 3 - a - b;
            const double check = (edges[a] - edges[b]) - (std::log(level[a]) - std::log(level[b]));
            const double shift = (std::log(level[a]) - edges[a] + std::log(level[b]) - edges[b]) / 2;
            const double second = std::exp(edges[c] + shift);
            if (std::abs(check) <= kWhitePointEdgeCheck && level[c] > 0 &&
                std::abs(std::log(second / level[c])) <= kWhitePointEdgeReach)
                level[c] = second;
        }
        // A channel whose top a coloured object crowds: the rim's white is a
        // second opinion, and the lower of the two is taken (each errs high
        // by the object's colour).
        for (int c = 0; c < 3; ++c) {
            if (!coloured[c])
                continue;
            const double rim = rimWhite<Sample>(colour, c, references, level, top, full);
            if (rim > 0 && rim < level[c])
                level[c] = rim;
        }
    }
    // The least level: one at 8 and 16 bits.
    const double lowest = std::is_integral_v<Sample> ? 1.0 : 1.0 / 65535.0;
    for (double& l : level)
        l = std::isfinite(l) ? std::max(lowest, l) : lowest;
    const double largest = std::max({level[0], level[1], level[2]});
    const auto gain = [largest](double l) {
        return static_cast<unsigned char>(std::min(255.0, std::round(64 * largest / l)));
    };
    Balance balance;
    balance.gains = {gain(level[2]), gain(level[1]), gain(level[0])};
    balance.means = {level[0], level[1], level[2]};
    balance.method = BalanceMethod::WhitePoint;
    return balance;
}

} // namespace

Balance whitePoint(const cv::Mat& colour, double fullScale)
{
    CV_Assert(isBalanceColour(colour) && !colour.empty() && fullScale >= 0);
    const double full = fullScale > 0 ? fullScale : depthFullScale(colour.depth());
    CV_Assert(colour.depth() != CV_8U || full == 255);
    CV_Assert(colour.depth() != CV_16U || (full == std::floor(full) && full <= 65535));
    switch (colour.depth()) {
    case CV_8U: return estimate<unsigned char>(colour, full);
    case CV_16U: return estimate<unsigned short>(colour, full);
    default: return estimate<float>(colour, full);
    }
}

} // namespace kest
