// The flat field of ordinary frames. Each frame is b_i x F(x) x scene + D.
// The frames are averaged down to a working grid; there, per channel:
//   - each frame is brought to a common level (its mean), and taken to log
//     space, where the field is a sum: log F + log scene;
//   - log F is a few low-frequency cosines (a DCT basis evaluated at the
//     sample centres). Its smoothness is chosen from the frames: the stack
//     is split into halves a few times, and the differences of the halves'
//     per-sample medians give each coefficient's noise (the scenes of the
//     two halves are independent); each coefficient is then shrunk by its
//     power's share (power / (power + noise), a Wiener shrink), so a strong
//     low frequency keeps its amplitude and a weak one goes; the lowest
//     orders (a plane, a quadratic), where a field's bulk lies, are shrunk
//     by a third of the noise's weight only. (A penalty of
//     lambda x (squared frequency)^2, lambda chosen between the halves, is
//     what a given smoothness sets; chosen from the frames, it flattened the
//     fields by a few per cent.) The smoothness reported is that lambda;
//   - the fit starts from the per-sample median over the frames and is then
//     refitted jointly over all the frames' samples by reweighted least
//     squares, the frames' log brightness refitted along: first as an L1
//     (weights 1 / (|residual| + a tenth of the residuals' spread)), then,
//     from that start, with Cauchy weights (1 / (residual^2 + (half the
//     spread)^2)), which give up on a sample whose scene is far off where
//     the L1 still leans towards it: the frames' plain backgrounds, which
//     show the field itself, carry the fit. In those rounds a frame's log
//     brightness is its residuals' Cauchy location too (its background's
//     level, not its median sample's);
//   - beside it, log F as vignetting: an even polynomial (r^2, r^4, r^6) in
//     the distance from an optical centre, the centre searched, plus a
//     plane (a tilt): six terms and a centre, where the cosines have 144.
//     It is fitted by the same rounds, its Cauchy weights also cut where a
//     frame's residual averaged over a box (9 x 9 samples of a 128-sample
//     grid) lies off: on so few terms, a scene's object leans as a patch
//     more than as single samples. The two fits' scene errors are partly
//     their own: the field is the model plus the cosines' departure from
//     it, each cosine of the departure kept by its power's share against
//     the halves' noise (the Wiener shrink), and by half at least. A
//     shading the model cannot hold (a bump, a ripple) stands above the
//     noise and is kept; where the two fits agree within the noise, the
//     field is their mean. (A given smoothness, or one frame: the cosines
//     alone);
//   - from 20 frames, the model's boxes are cut at half the scale, and the
//     cosines are refitted, from their fit, with boxes too, but a box is
//     taken as off only as far as it is off against the other frames'
//     boxes at that place (the smaller of its residual and its distance
//     from their median): an object lies in one frame, a shading the fit
//     misses in all of them, and boxes cut alike in every frame (as on
//     the model's rounds) under-fit a bump. Each cosine of the departure is
//     then a blend: the plain fit's where it stands above the noise
//     (share ((kept - 1/2) / (1/2))^2, kept the larger Wiener share of the
//     two fits), the boxed fit's, shrunk alike, where it lies within it.
//     With fewer frames the median of the boxes is the scenes' more than
//     the shading's. From 20 frames too, the departure is shrunk against
//     the noise at a weight of 5 (0.3 below), and where the two fits
//     agree the model keeps more: the departure kept at least is 0.35 at
//     20 frames, rising to a half at 40 (the cosines' 144 terms carry more
//     of the scenes than the model's six);
//   - the dark offset, when asked, is the floor of the frames' samples (at
//     full size): ordinary scenes hold some black, where a frame is the
//     offset alone. (The offset's own share in the field's shape is too
//     small beside the scenes' to be told from it: a field's contrast, 40 %
//     here, changes by a few per cent for an offset of 10 levels in 100, and
//     the scenes of 40 frames leave the shape a few per cent off.) Stacks
//     whose scenes hold no black get too high an offset.
// The field is then the basis evaluated at the frame's own sample centres:
// smooth at any size, no resampling of the grid.
#include "estimate/estimate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "frame/parallel.hpp"

namespace kest {

bool isEstimateStack(const std::vector<cv::Mat>& frames)
{
    if (frames.empty())
        return false;
    const cv::Mat& first = frames.front();
    const int depth = first.depth();
    if ((depth != CV_8U && depth != CV_16U && depth != CV_32F) ||
        (first.channels() != 1 && first.channels() != 3) || first.rows < 16 || first.cols < 16)
        return false;
    return std::all_of(frames.begin(), frames.end(), [&](const cv::Mat& f) {
        return f.size() == first.size() && f.type() == first.type();
    });
}

namespace {

constexpr int kMaxFrequencies = 12;     // cosines per axis at most
constexpr double kLogFloor = 0.02;      // samples below 2 % of their frame's mean count as 2 %
constexpr double kSpreadFraction = 0.1; // the L1 reweighting's epsilon, in residual spreads
constexpr int kReweightings = 12;
constexpr int kL1Reweightings = 6;        // the first rounds L1, the rest Cauchy:
constexpr double kCauchyFraction = 0.5;   // its scale, in residual spreads
constexpr int kLevelSteps = 3;            // reweightings of a frame's level per Cauchy round
constexpr double kSingleFrameLambda = 10; // one frame tells light from scene too little: nearly flat
constexpr double kFloorQuantile = 1e-4;
constexpr double kNoiseWeight = 0.3;  // the noise's weight in the shrink, below 1: the
                                      // halves' medians are noisier than the joint fit
constexpr int kLowestOrder = 2;       // cosines of j + k <= this (a plane, a quadratic) are
constexpr double kLowestWeight = 0.3; // shrunk by this share of the noise's weight: the
                                      // field's bulk lies there, and shrinking it flattens it
constexpr double kSteadying = 1e-6;   // the penalty under a per-coefficient shrink
constexpr int kMedianSamples = 4096;  // samples of a frame its median residual is taken over
constexpr int kSplits = 8;            // splits of the stack into halves to choose the smoothness
constexpr int kLambdaSteps = 24;      // smoothnesses tried: 10^-7 to 10^-1.25 in quarter decades
constexpr double kLambdaLow = -7;
constexpr double kBoxHalfSide = 4.0 / 128;  // the box a residual is averaged over: 9 samples of 128
constexpr double kModelPatchScale = 0.25;   // the Cauchy scale of a box's residual, in their spreads
constexpr int kManyFrames = 20;             // from this many frames, the boxes' scale in the model's
constexpr double kManyPatchScale = 0.125;   // fit is this, and the cosines are fitted a second time,
constexpr double kCosinePatchScale = 0.25;  // with boxes, at this scale, cut where a frame is off
constexpr double kDepartureNoise = 0.3;     // the noise's weight in the shrink of the departure
constexpr double kMeanShare = 0.5;          // the departure kept at least: the two fits' mean
constexpr double kManyDepartureNoise = 5.0; // from 20 frames: the noise's weight in that shrink,
constexpr double kManyMeanShare = 0.35;     // and the departure kept at least at 20 frames

// The cosine basis on a grid of width x height samples, and each coefficient's
// penalty: (squared frequency in cycles over the longer side)^2.
struct Basis {
    cv::Size size;
    int count = 0;   // cosines per axis
    cv::Mat alongX;  // count x width, CV_64F
    cv::Mat alongY;  // count x height
    cv::Mat penalty; // count x count: row = frequency along y, column = along x
};

cv::Mat cosines(int count, int samples)
{
    cv::Mat c(count, samples, CV_64F);
    for (int j = 0; j < count; ++j)
        for (int x = 0; x < samples; ++x)
            c.at<double>(j, x) = j == 0 ? 1.0 : std::sqrt(2.0) * std::cos(CV_PI * j * (x + 0.5) / samples);
    return c;
}

Basis basisOn(cv::Size size, int count)
{
    Basis b;
    b.size = size;
    b.count = count;
    b.alongX = cosines(count, size.width);
    b.alongY = cosines(count, size.height);
    const double longer = std::max(size.width, size.height);
    b.penalty.create(count, count, CV_64F);
    for (int k = 0; k < count; ++k)
        for (int j = 0; j < count; ++j) {
            const double fx = j * longer / size.width;
            const double fy = k * longer / size.height;
            const double f2 = fx * fx + fy * fy;
            b.penalty.at<double>(k, j) = f2 * f2;
        }
    return b;
}

// The field of coefficients (count x count) on the basis's grid, CV_32F.
cv::Mat evaluate(const cv::Mat& coefficients, const cv::Mat& alongX, const cv::Mat& alongY)
{
    cv::Mat field = alongY.t() * coefficients * alongX;
    cv::Mat out;
    field.convertTo(out, CV_32F);
    return out;
}

// Projections of a plane (height x width, CV_32F) on the basis: the
// coefficients of its unpenalised least-squares fit.
cv::Mat project(const cv::Mat& plane, const Basis& b)
{
    cv::Mat p;
    plane.convertTo(p, CV_64F);
    cv::Mat c = b.alongY * p * b.alongX.t();
    return c / double(plane.total());
}

cv::Mat shrunk(const cv::Mat& projections, const Basis& b, double lambda)
{
    cv::Mat c = projections.clone();
    for (int k = 0; k < b.count; ++k)
        for (int j = 0; j < b.count; ++j)
            c.at<double>(k, j) /= 1.0 + lambda * b.penalty.at<double>(k, j);
    return c;
}

// The penalised weighted least-squares fit of a plane: minimises
// mean(w (plane - field)^2) + lambda mean(w) sum(penalty c^2). The normal
// equations are gathered row by row: the basis is separable.
cv::Mat fitWeighted(const cv::Mat& plane, const cv::Mat& weight, const Basis& b, double lambda)
{
    const int n = b.count;
    const int width = b.size.width;
    const int height = b.size.height;
    cv::Mat normal = cv::Mat::zeros(n * n, n * n, CV_64F);
    cv::Mat right = cv::Mat::zeros(n * n, 1, CV_64F);
    std::vector<double> rowNormal(size_t(n) * n);
    std::vector<double> rowRight(n);
    double weightSum = 0;
    for (int y = 0; y < height; ++y) {
        std::fill(rowNormal.begin(), rowNormal.end(), 0.0);
        std::fill(rowRight.begin(), rowRight.end(), 0.0);
        const float* v = plane.ptr<float>(y);
        const float* w = weight.ptr<float>(y);
        for (int x = 0; x < width; ++x) {
            weightSum += w[x];
            for (int j = 0; j < n; ++j) {
                const double wj = w[x] * b.alongX.at<double>(j, x);
                rowRight[j] += wj * v[x];
                for (int i = j; i < n; ++i)
                    rowNormal[size_t(j) * n + i] += wj * b.alongX.at<double>(i, x);
            }
        }
        for (int k = 0; k < n; ++k) {
            const double ck = b.alongY.at<double>(k, y);
            for (int l = k; l < n; ++l) {
                const double ckl = ck * b.alongY.at<double>(l, y);
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i) {
                        const double t = rowNormal[size_t(std::min(i, j)) * n + std::max(i, j)];
                        normal.at<double>(k * n + j, l * n + i) += ckl * t;
                    }
            }
            for (int j = 0; j < n; ++j)
                right.at<double>(k * n + j) += ck * rowRight[j];
        }
    }
    for (int r = 0; r < n * n; ++r)
        for (int c = 0; c < r; ++c)
            normal.at<double>(r, c) = normal.at<double>(c, r);
    const double meanWeight = std::max(weightSum / double(width * height), 1e-12);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            normal.at<double>(k * n + j, k * n + j) +=
                double(width * height) * lambda * meanWeight * b.penalty.at<double>(k, j);
    cv::Mat c;
    if (!cv::solve(normal, right, c, cv::DECOMP_CHOLESKY))
        cv::solve(normal, right, c, cv::DECOMP_SVD); // rounding left it not quite positive definite
    return c.reshape(1, n);
}

double medianOf(std::vector<float>& values)
{
    if (values.empty())
        return 0;
    const size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + long(mid), values.end());
    return values[mid];
}

// The per-sample median over some rows of a stack (frames x samples).
cv::Mat sampleMedian(const cv::Mat& stack, const std::vector<int>& rows, cv::Size size)
{
    cv::Mat out(size, CV_32F);
    float* o = out.ptr<float>();
    const int samples = stack.cols;
    parallelFor(samples, int64_t(samples) * int64_t(rows.size()) * 4, [&](int begin, int end) {
        std::vector<float> column(rows.size());
        for (int s = begin; s < end; ++s) {
            for (size_t r = 0; r < rows.size(); ++r)
                column[r] = stack.at<float>(rows[r], s);
            o[s] = float(medianOf(column));
        }
    });
    return out;
}

std::vector<int> everyRow(int count, int start = 0, int step = 1)
{
    std::vector<int> rows;
    for (int r = start; r < count; r += step)
        rows.push_back(r);
    return rows;
}

// The smoothness that fits one half of the frames best to the other's
// medians, and the other way round, summed over a few splits into halves (the
// first even against odd frames, the others shuffled by a fixed seed); the
// whole stack, twice the frames, is half as noisy, so takes half the penalty.
double chosenLambda(const cv::Mat& fullLogs, const Basis& full, cv::Mat& noise)
{
    // At half the grid: a dozen cosines need no more samples.
    const int frames = fullLogs.rows;
    cv::Size half(std::max(8, full.size.width / 2), std::max(8, full.size.height / 2));
    const Basis b = basisOn(half, full.count);
    cv::Mat logs(frames, int(half.area()), CV_32F);
    for (int i = 0; i < frames; ++i) {
        cv::Mat small;
        cv::resize(fullLogs.row(i).reshape(1, full.size.height), small, half, 0, 0, cv::INTER_AREA);
        small.reshape(1, 1).copyTo(logs.row(i));
    }
    const int splits = std::min(kSplits, frames * (frames - 1) / 2);
    std::vector<double> loss(kLambdaSteps, 0.0);
    noise = cv::Mat::zeros(b.count, b.count, CV_64F);
    std::vector<int> order = everyRow(frames);
    cv::RNG rng(0x5eed);
    for (int split = 0; split < splits; ++split) {
        std::vector<int> one, other;
        for (int r = 0; r < frames; ++r)
            (r % 2 ? other : one).push_back(order[size_t(r)]);
        const cv::Mat a = project(sampleMedian(logs, one, b.size), b);
        const cv::Mat z = project(sampleMedian(logs, other, b.size), b);
        const cv::Mat d = a - z;
        noise += d.mul(d) / (4.0 * splits);
        for (int e = 0; e < kLambdaSteps; ++e) {
            const double lambda = std::pow(10.0, kLambdaLow + e / 4.0);
            loss[size_t(e)] += cv::norm(shrunk(a, b, lambda), z, cv::NORM_L2SQR) +
                               cv::norm(shrunk(z, b, lambda), a, cv::NORM_L2SQR);
        }
        for (int r = frames - 1; r > 0; --r)
            std::swap(order[size_t(r)], order[size_t(rng.uniform(0, r + 1))]);
    }
    // The noise of a coefficient, averaged over its ring of frequencies.
    std::vector<double> ring(size_t(2 * b.count), 0.0), count(size_t(2 * b.count), 0.0);
    for (int k = 0; k < b.count; ++k)
        for (int j = 0; j < b.count; ++j) {
            const size_t r = size_t(std::lround(std::sqrt(double(j * j + k * k))));
            ring[r] += noise.at<double>(k, j);
            count[r] += 1;
        }
    for (int k = 0; k < b.count; ++k)
        for (int j = 0; j < b.count; ++j) {
            const size_t r = size_t(std::lround(std::sqrt(double(j * j + k * k))));
            noise.at<double>(k, j) = ring[r] / count[r];
        }
    const long best = std::min_element(loss.begin(), loss.end()) - loss.begin();
    return std::pow(10.0, kLambdaLow + double(best) / 4.0) / 2;
}

// The logs of the frames, each at its own mean level: frames x samples.
cv::Mat levelledLogs(const cv::Mat& stack, double offset)
{
    cv::Mat logs(stack.size(), CV_32F);
    parallelFor(stack.rows, int64_t(stack.total()) * 3, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            const float* s = stack.ptr<float>(i);
            float* l = logs.ptr<float>(i);
            double sum = 0;
            for (int x = 0; x < stack.cols; ++x)
                sum += double(s[x]) - offset;
            const double mean = std::max(sum / stack.cols, 1e-12);
            const float floor = float(kLogFloor);
            for (int x = 0; x < stack.cols; ++x)
                l[x] = std::log(std::max(float((double(s[x]) - offset) / mean), floor));
        }
    });
    return logs;
}

// A vignetting model of log F: an even polynomial in the squared distance
// from an optical centre (r^2, r^4, r^6), the centre searched, and a plane
// (a tilt). Its terms are polynomials in u and v, the sample's position
// (-1 to 1 along the longer side, centred); a fit is gathered as the
// weighted moments of u^p v^q, so a centre tried costs a 6 x 6 solve.
constexpr int kRadialPowers = 3;
constexpr int kDegree = 2 * kRadialPowers;
constexpr int kMonomials = (kDegree + 1) * (kDegree + 2) / 2;
constexpr int kModelTerms = 3 + kRadialPowers; // 1, u, v, r^2 ... r^6
constexpr int kCentreSteps = 7;                // centres tried first: a 7 x 7 grid
constexpr double kCentreSpan = 0.6;            // within 0.6 of the middle, in u and v
constexpr int kCentreRefinements = 5;          // then halved steps about the best

// A polynomial of u and v, coefficient of u^a v^b at [a][b].
using Poly = std::array<std::array<double, kDegree + 1>, kDegree + 1>;

int monomialIndex(int a, int b)
{
    return a * (kDegree + 1) - a * (a - 1) / 2 + b;
}

// u at the sample centres of an axis of `samples`, the axis `extent` of the
// longer one long.
std::vector<double> axisOf(int samples, double extent)
{
    std::vector<double> u(static_cast<size_t>(samples));
    for (int x = 0; x < samples; ++x)
        u[size_t(x)] = (2.0 * (x + 0.5) / samples - 1.0) * extent;
    return u;
}

// The polynomial (monomial coefficients, kMonomials x 1) on a grid of
// u (columns) by v (rows), CV_32F.
cv::Mat evaluatePolynomial(const cv::Mat& m, const std::vector<double>& u, const std::vector<double>& v)
{
    cv::Mat out(int(v.size()), int(u.size()), CV_32F);
    parallelFor(int(v.size()), int64_t(u.size() * v.size()) * kDegree, [&](int begin, int end) {
        std::array<double, kDegree + 1> alongU{};
        for (int y = begin; y < end; ++y) {
            for (int a = 0; a <= kDegree; ++a) {
                double s = 0;
                double vb = 1;
                for (int bb = 0; bb + a <= kDegree; ++bb, vb *= v[size_t(y)])
                    s += m.at<double>(monomialIndex(a, bb)) * vb;
                alongU[size_t(a)] = s;
            }
            float* o = out.ptr<float>(y);
            for (size_t x = 0; x < u.size(); ++x) {
                double s = alongU[kDegree];
                for (int a = kDegree - 1; a >= 0; --a)
                    s = s * u[x] + alongU[size_t(a)];
                o[x] = float(s);
            }
        }
    });
    return out;
}

// The model's terms about a centre as polynomials: kMonomials x kModelTerms.
cv::Mat modelTerms(double cx, double cy)
{
    cv::Mat t = cv::Mat::zeros(kMonomials, kModelTerms, CV_64F);
    t.at<double>(monomialIndex(0, 0), 0) = 1;
    t.at<double>(monomialIndex(1, 0), 1) = 1;
    t.at<double>(monomialIndex(0, 1), 2) = 1;
    Poly r2{};
    r2[2][0] = 1;
    r2[0][2] = 1;
    r2[1][0] = -2 * cx;
    r2[0][1] = -2 * cy;
    r2[0][0] = cx * cx + cy * cy;
    Poly power{};
    power[0][0] = 1;
    for (int k = 0; k < kRadialPowers; ++k) {
        Poly next{};
        for (int a = 0; a <= kDegree; ++a)
            for (int bb = 0; a + bb <= kDegree; ++bb)
                if (power[size_t(a)][size_t(bb)] != 0)
                    for (int c = 0; c <= 2; ++c)
                        for (int d = 0; c + d <= 2; ++d)
                            if (a + c + bb + d <= kDegree)
                                next[size_t(a + c)][size_t(bb + d)] +=
                                    power[size_t(a)][size_t(bb)] * r2[size_t(c)][size_t(d)];
        power = next;
        for (int a = 0; a <= kDegree; ++a)
            for (int bb = 0; a + bb <= kDegree; ++bb)
                t.at<double>(monomialIndex(a, bb), 3 + k) = power[size_t(a)][size_t(bb)];
    }
    return t;
}

// The vignetting model on a grid: the weighted least-squares fit of a
// plane of targets, the best of the centres tried.
struct RadialModel {
    std::vector<double> u, v;

    // The monomial coefficients of the fit (kMonomials x 1), empty when no
    // centre gave a solve.
    cv::Mat fit(const cv::Mat& target, const cv::Mat& weight) const
    {
        // Moments of w u^p v^q (p + q <= 2 x kDegree), of w t u^p v^q
        // (p + q <= kDegree), and w t^2, gathered row by row.
        constexpr int kMoments = 2 * kDegree + 1;
        std::array<std::array<double, kMoments>, kMoments> wm{};
        std::array<std::array<double, kDegree + 1>, kDegree + 1> tm{};
        double tt = 0;
        for (size_t y = 0; y < v.size(); ++y) {
            std::array<double, kMoments> rowW{};
            std::array<double, kDegree + 1> rowT{};
            const float* t = target.ptr<float>(int(y));
            const float* w = weight.ptr<float>(int(y));
            for (size_t x = 0; x < u.size(); ++x) {
                double p = w[x];
                const double wt = double(w[x]) * t[x];
                tt += wt * t[x];
                double q = wt;
                for (int e = 0; e < kMoments; ++e, p *= u[x]) {
                    rowW[size_t(e)] += p;
                    if (e <= kDegree) {
                        rowT[size_t(e)] += q;
                        q *= u[x];
                    }
                }
            }
            double vq = 1;
            for (int q = 0; q < kMoments; ++q, vq *= v[y])
                for (int p = 0; p + q < kMoments; ++p) {
                    wm[size_t(p)][size_t(q)] += vq * rowW[size_t(p)];
                    if (p + q <= kDegree)
                        tm[size_t(p)][size_t(q)] += vq * rowT[size_t(p)];
                }
        }
        cv::Mat gram(kMonomials, kMonomials, CV_64F);
        cv::Mat right(kMonomials, 1, CV_64F);
        for (int a = 0; a <= kDegree; ++a)
            for (int bb = 0; a + bb <= kDegree; ++bb) {
                right.at<double>(monomialIndex(a, bb)) = tm[size_t(a)][size_t(bb)];
                for (int c = 0; c <= kDegree; ++c)
                    for (int d = 0; c + d <= kDegree; ++d)
                        gram.at<double>(monomialIndex(a, bb), monomialIndex(c, d)) =
                            wm[size_t(a + c)][size_t(bb + d)];
            }
        struct Tried {
            double loss = 0;
            double cx = 0, cy = 0;
            cv::Mat monomials;
        };
        const auto tryCentre = [&](double cx, double cy) {
            Tried t{std::numeric_limits<double>::infinity(), cx, cy, {}};
            const cv::Mat terms = modelTerms(cx, cy);
            cv::Mat normal = terms.t() * gram * terms;
            const cv::Mat r = terms.t() * right;
            normal +=
                cv::Mat::eye(kModelTerms, kModelTerms, CV_64F) * (1e-10 * cv::trace(normal)[0] / kModelTerms);
            cv::Mat c;
            if (!cv::solve(normal, r, c, cv::DECOMP_CHOLESKY) || !cv::checkRange(c))
                return t;
            t.loss = tt - c.dot(r);
            t.monomials = terms * c;
            return t;
        };
        Tried best{std::numeric_limits<double>::infinity(), 0, 0, {}};
        const double step0 = 2 * kCentreSpan / (kCentreSteps - 1);
        for (int i = 0; i < kCentreSteps; ++i)
            for (int j = 0; j < kCentreSteps; ++j) {
                Tried t = tryCentre(-kCentreSpan + j * step0, -kCentreSpan + i * step0);
                if (t.loss < best.loss)
                    best = t;
            }
        double step = step0;
        for (int r = 0; r < kCentreRefinements && !best.monomials.empty(); ++r) {
            step /= 2;
            const double cx = best.cx;
            const double cy = best.cy;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    if (dx == 0 && dy == 0)
                        continue;
                    Tried t = tryCentre(cx + dx * step, cy + dy * step);
                    if (t.loss < best.loss)
                        best = t;
                }
        }
        return best.monomials;
    }
};

struct LogFit {
    cv::Mat coefficients; // of log F (up to a constant), on the cosines
    cv::Mat polynomial;   // plus this polynomial of u and v (kMonomials x 1), when the model was fitted
    double lambda = 0;
    double explained = 0;
};

// A refit of the field to per-sample targets and weights (both on the
// grid): the new field on the grid, or empty when the solve went wrong.
using Refit = std::function<cv::Mat(const cv::Mat& target, const cv::Mat& weight)>;

// The robust joint fit of a field to the frames' levelled logs, from a
// start: reweighted least squares, the frames' log brightness refitted
// along; first as an L1, then with Cauchy weights, each sample's weight
// also cut by how far its frame's residual, averaged over a box about it,
// lies off (a scene's object leans on the fit as a patch).
cv::Mat robustRounds(const cv::Mat& logs, cv::Size size, cv::Mat field, const Refit& refit, double boxScale,
                     bool againstFrames = false)
{
    const int frames = logs.rows;
    const int samples = logs.cols;
    const int box = 2 * std::max(1, int(std::max(size.width, size.height) * kBoxHalfSide)) + 1;
    std::vector<double> shift(static_cast<size_t>(frames), 0.0);
    for (int round = 0; round < kReweightings && frames >= 2; ++round) {
        const float* f = field.ptr<float>();
        const bool cauchy = round >= kL1Reweightings;
        // The spread of each frame's residuals about their median, over
        // every few samples (at most kMedianSamples); in the L1 rounds, that
        // median is the frame's log brightness.
        std::vector<float> spread(static_cast<size_t>(frames));
        const int step = std::max(1, samples / kMedianSamples);
        parallelFor(frames, int64_t(frames) * samples / step * 4, [&](int begin, int end) {
            std::vector<float> r;
            for (int i = begin; i < end; ++i) {
                const float* l = logs.ptr<float>(i);
                r.clear();
                for (int x = 0; x < samples; x += step)
                    r.push_back(l[x] - f[x]);
                const float median = float(medianOf(r));
                if (!cauchy)
                    shift[size_t(i)] = median;
                for (float& v : r)
                    v = std::abs(v - median);
                spread[size_t(i)] = float(medianOf(r));
            }
        });
        const double fraction = cauchy ? kCauchyFraction : kSpreadFraction;
        const float epsilon = std::max(float(fraction * 1.4826 * medianOf(spread)), 1e-6f);
        if (cauchy) {
            // The frame's log brightness as its residuals' Cauchy location,
            // from the last round's: the level of its plain background
            // rather than of its median sample.
            const double scale2 = double(epsilon) * epsilon;
            parallelFor(frames, int64_t(frames) * samples / step * 4 * kLevelSteps, [&](int begin, int end) {
                for (int i = begin; i < end; ++i) {
                    const float* l = logs.ptr<float>(i);
                    double& level = shift[size_t(i)];
                    for (int s = 0; s < kLevelSteps; ++s) {
                        double sw = 0;
                        double swr = 0;
                        for (int x = 0; x < samples; x += step) {
                            const double r = double(l[x]) - f[x] - level;
                            const double w = 1.0 / (r * r + scale2);
                            sw += w;
                            swr += w * r;
                        }
                        level += swr / sw;
                    }
                }
            });
        }
        // Each sample's residual, and in the Cauchy rounds its frame's
        // residual averaged over the box about it.
        cv::Mat residual(logs.size(), CV_32F);
        cv::Mat patch;
        const bool patched = cauchy && boxScale > 0;
        if (patched)
            patch.create(logs.size(), CV_32F);
        parallelFor(frames, int64_t(frames) * samples * (patched ? 8 : 4), [&](int begin, int end) {
            cv::Mat plane(size, CV_32F);
            for (int i = begin; i < end; ++i) {
                const float* l = logs.ptr<float>(i);
                float* r = residual.ptr<float>(i);
                float* p = plane.ptr<float>();
                for (int x = 0; x < samples; ++x) {
                    p[x] = l[x] - float(shift[size_t(i)]) - f[x];
                    r[x] = std::abs(p[x]);
                }
                if (patched) {
                    cv::Mat averaged;
                    cv::blur(plane, averaged, cv::Size(box, box), cv::Point(-1, -1), cv::BORDER_REFLECT);
                    if (!againstFrames)
                        averaged = cv::abs(averaged);
                    averaged.reshape(1, 1).copyTo(patch.row(i));
                }
            }
        });
        if (patched && againstFrames) {
            // A box is off only as far as the other frames' boxes at that
            // place are not: a shading the fit misses is off in every
            // frame alike, an object in one.
            const cv::Mat common = sampleMedian(patch, everyRow(frames), size);
            const float* m = common.ptr<float>();
            parallelFor(frames, int64_t(frames) * samples * 2, [&](int begin, int end) {
                for (int i = begin; i < end; ++i) {
                    float* p = patch.ptr<float>(i);
                    for (int x = 0; x < samples; ++x)
                        p[x] = std::min(std::abs(p[x] - m[x]), std::abs(p[x]));
                }
            });
        }
        double patchScale2 = 0;
        if (patched) {
            std::vector<float> sampled;
            for (int i = 0; i < frames; ++i) {
                const float* p = patch.ptr<float>(i);
                for (int x = 0; x < samples; x += step)
                    sampled.push_back(p[x]);
            }
            const double scale = std::max(boxScale * 1.4826 * medianOf(sampled), 1e-6);
            patchScale2 = scale * scale;
        }
        const double epsilon2 = double(epsilon) * epsilon;
        cv::Mat target(size, CV_32F);
        cv::Mat weight(size, CV_32F);
        float* t = target.ptr<float>();
        float* w = weight.ptr<float>();
        parallelFor(samples, int64_t(frames) * samples * 3, [&](int begin, int end) {
            for (int x = begin; x < end; ++x) {
                double sw = 0;
                double swv = 0;
                for (int i = 0; i < frames; ++i) {
                    const double v = logs.at<float>(i, x) - shift[size_t(i)];
                    const double r = residual.at<float>(i, x);
                    double wi = cauchy ? 1.0 / (r * r + epsilon2) : 1.0 / (r + epsilon);
                    if (patched) {
                        const double p = patch.at<float>(i, x);
                        wi *= patchScale2 / (patchScale2 + p * p);
                    }
                    sw += wi;
                    swv += wi * v;
                }
                t[x] = float(swv / sw);
                w[x] = float(sw);
            }
        });
        const cv::Mat refitted = refit(target, weight);
        if (refitted.empty())
            break; // a solve gone wrong keeps the last good fit
        field = refitted;
    }
    return field;
}

// The robust joint fit of log F to the levelled logs of the frames.
LogFit fitLogs(const cv::Mat& logs, const Basis& b, double lambda, cv::Size frameSize)
{
    LogFit fit;
    const int frames = logs.rows;
    // Smoothness chosen from the frames: each coefficient shrunk by its
    // power's share against the noise's (power / (power + w noise), a Wiener
    // shrink), the noise measured between halves of the stack; the penalty
    // only steadies the solve. A smoothness given: that penalty alone.
    cv::Mat noise;
    fit.lambda = lambda > 0 ? lambda : frames >= 2 ? chosenLambda(logs, b, noise) : kSingleFrameLambda;
    const double penalty = noise.empty() ? fit.lambda : kSteadying;
    const auto denoised = [&](cv::Mat c) {
        if (!noise.empty())
            for (int k = 0; k < b.count; ++k)
                for (int j = 0; j < b.count; ++j) {
                    double& v = c.at<double>(k, j);
                    const double weight = j + k > kLowestOrder ? kNoiseWeight : kNoiseWeight * kLowestWeight;
                    if (j + k > 0)
                        v *= v * v / std::max(v * v + weight * noise.at<double>(k, j), 1e-30);
                }
        return c;
    };
    const cv::Mat start = sampleMedian(logs, everyRow(frames), b.size);
    fit.coefficients = denoised(shrunk(project(start, b), b, penalty));
    const Refit cosineRefit = [&](const cv::Mat& target, const cv::Mat& weight) {
        const cv::Mat refit = denoised(fitWeighted(target, weight, b, penalty));
        if (!cv::checkRange(refit))
            return cv::Mat();
        fit.coefficients = refit;
        return evaluate(refit, b.alongX, b.alongY);
    };
    cv::Mat field =
        robustRounds(logs, b.size, evaluate(fit.coefficients, b.alongX, b.alongY), cosineRefit, 0);
    const bool many = frames >= kManyFrames;
    cv::Mat boxedField;
    if (!noise.empty() && many) {
        // The cosines again, from that fit, a frame's box cut where it is
        // off against the other frames' at that place.
        const cv::Mat plain = fit.coefficients.clone();
        boxedField = robustRounds(logs, b.size, field, cosineRefit, kCosinePatchScale, true);
        fit.coefficients = plain;
    }
    if (!noise.empty()) {
        // The vignetting model, fitted alike. Where the cosines' fit departs
        // from it by more than the halves' noise, the field is one the model
        // cannot hold, and the departure is kept (shrunk as a Wiener shrink);
        // where the two agree within the noise, their scenes' errors are
        // partly their own, and the field is their mean.
        const double longer = std::max(frameSize.width, frameSize.height);
        RadialModel model{axisOf(b.size.width, frameSize.width / longer),
                          axisOf(b.size.height, frameSize.height / longer)};
        cv::Mat polynomial = model.fit(start, cv::Mat::ones(b.size, CV_32F));
        if (!polynomial.empty()) {
            const Refit modelRefit = [&](const cv::Mat& target, const cv::Mat& weight) {
                const cv::Mat m = model.fit(target, weight);
                if (m.empty())
                    return cv::Mat();
                polynomial = m;
                return evaluatePolynomial(m, model.u, model.v);
            };
            const cv::Mat modelField =
                robustRounds(logs, b.size, evaluatePolynomial(polynomial, model.u, model.v), modelRefit,
                             many ? kManyPatchScale : kModelPatchScale);
            cv::Mat departure = project(field - modelField, b);
            departure.at<double>(0, 0) = 0;
            cv::Mat boxed;
            if (!boxedField.empty()) {
                boxed = project(boxedField - modelField, b);
                boxed.at<double>(0, 0) = 0;
            }
            // The cosines' scene errors are the larger and fall with the
            // frames: from 20 frames their departure is shrunk harder, and
            // the model kept more where the two agree, up to the mean at 40.
            const double meanShare =
                many ? kManyMeanShare + (kMeanShare - kManyMeanShare) *
                                            std::min(1.0, double(frames - kManyFrames) / kManyFrames)
                     : kMeanShare;
            const double departureNoise = many ? kManyDepartureNoise : kDepartureNoise;
            const auto keptShare = [&](double d, int k, int j) {
                return std::max(meanShare,
                                d * d / std::max(d * d + departureNoise * noise.at<double>(k, j), 1e-30));
            };
            for (int k = 0; k < b.count; ++k)
                for (int j = 0; j < b.count; ++j) {
                    double& d = departure.at<double>(k, j);
                    const double kept = keptShare(d, k, j);
                    if (boxed.empty()) {
                        d *= kept;
                        continue;
                    }
                    // A departure above the noise is a shading: the plain
                    // fit's, which the boxes cut least; one within it is
                    // the scenes': the boxed fit's, less leaned on.
                    const double boxedDeparture = boxed.at<double>(k, j);
                    const double boxedKept = keptShare(boxedDeparture, k, j);
                    const double above =
                        std::max(0.0, (std::max(kept, boxedKept) - kMeanShare) / (1 - kMeanShare));
                    const double plainShare = above * above;
                    d = plainShare * kept * d + (1 - plainShare) * boxedKept * boxedDeparture;
                }
            fit.coefficients = departure;
            fit.polynomial = polynomial;
            field = evaluate(departure, b.alongX, b.alongY) + modelField;
        }
    }
    // The share of the frames' variance (in log space, about their own
    // level) that the field accounts for.
    cv::Scalar fieldMean, fieldDev;
    cv::meanStdDev(field.reshape(1, 1), fieldMean, fieldDev);
    double frameVariance = 0;
    for (int i = 0; i < frames; ++i) {
        cv::Scalar m, d;
        cv::meanStdDev(logs.row(i), m, d);
        frameVariance += d[0] * d[0] / frames;
    }
    fit.explained = frameVariance > 0 ? std::min(1.0, fieldDev[0] * fieldDev[0] / frameVariance) : 1.0;
    return fit;
}

// The floor of a channel's samples over all the frames at full size (the
// given dark field taken off): their 1 / 10 000 quantile. Ordinary scenes
// hold some black (shadows, background, a vignetted corner), and no sample
// lies below the dark level but by its noise: an upper bound of the offset.
double sampleFloor(const std::vector<cv::Mat>& frames, const cv::Mat& dark, int channel)
{
    const int count = int(frames.size());
    const size_t samples = frames.front().total();
    const size_t keep = std::max<size_t>(1, size_t(double(samples) * count * kFloorQuantile));
    const size_t perFrame = std::min(keep, samples);
    std::vector<std::vector<float>> lowest(static_cast<size_t>(count));
    parallelFor(count, int64_t(samples) * count * 3, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            cv::Mat plane;
            cv::extractChannel(frames[size_t(i)], plane, channel);
            plane.convertTo(plane, CV_32F);
            if (!dark.empty()) {
                cv::Mat d;
                cv::extractChannel(dark, d, channel);
                plane -= d;
            }
            std::vector<float> values(plane.begin<float>(), plane.end<float>());
            std::nth_element(values.begin(), values.begin() + long(perFrame - 1), values.end());
            values.resize(perFrame);
            lowest[size_t(i)] = std::move(values);
        }
    });
    std::vector<float> all;
    for (const std::vector<float>& l : lowest)
        all.insert(all.end(), l.begin(), l.end());
    std::nth_element(all.begin(), all.begin() + long(keep - 1), all.end());
    return all[keep - 1];
}

// The frames averaged down to the grid, converted to float, the given dark
// field taken off: one stack (frames x samples) per channel.
std::vector<cv::Mat> gridStacks(const std::vector<cv::Mat>& frames, const cv::Mat& dark, cv::Size size)
{
    const int channels = frames.front().channels();
    const int count = int(frames.size());
    std::vector<cv::Mat> stacks(static_cast<size_t>(channels));
    for (cv::Mat& s : stacks)
        s.create(count, int(size.area()), CV_32F);
    cv::Mat smallDark;
    if (!dark.empty())
        cv::resize(dark, smallDark, size, 0, 0, cv::INTER_AREA);
    const int64_t work = int64_t(frames.front().total()) * channels * count * 2;
    parallelFor(count, work, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            cv::Mat f;
            frames[size_t(i)].convertTo(f, CV_32F);
            cv::Mat g;
            cv::resize(f, g, size, 0, 0, cv::INTER_AREA);
            if (!smallDark.empty())
                g -= smallDark;
            std::vector<cv::Mat> planes;
            cv::split(g, planes);
            for (int c = 0; c < channels; ++c)
                planes[size_t(c)].reshape(1, 1).copyTo(stacks[size_t(c)].row(i));
        }
    });
    return stacks;
}

cv::Size gridSize(cv::Size frame, int grid)
{
    const double scale = std::min(1.0, double(std::max(grid, 8)) / std::max(frame.width, frame.height));
    return {std::max(8, int(std::lround(frame.width * scale))),
            std::max(8, int(std::lround(frame.height * scale)))};
}

// Mean (frame - dark) / flat per channel.
cv::Scalar meanUnderField(const cv::Mat& frame, const cv::Mat& dark, const cv::Mat& flat)
{
    cv::Mat g;
    frame.convertTo(g, CV_32F);
    g -= dark;
    cv::Mat ratio;
    cv::divide(g, flat, ratio);
    return cv::mean(ratio);
}

} // namespace

FlatFieldEstimate estimateFlatField(const std::vector<cv::Mat>& frames,
                                    const FlatFieldEstimateOptions& options)
{
    CV_Assert(isEstimateStack(frames));
    const cv::Mat& first = frames.front();
    const int channels = first.channels();
    const cv::Size size = gridSize(first.size(), options.grid);
    const Basis b =
        basisOn(size, std::min(kMaxFrequencies, std::max(2, std::min(size.width, size.height) / 4)));
    const std::vector<cv::Mat> stacks = gridStacks(frames, options.dark, size);

    std::vector<double> offsets(static_cast<size_t>(channels), 0.0);
    if (options.estimateDark)
        for (int c = 0; c < channels; ++c)
            offsets[size_t(c)] = std::max(0.0, sampleFloor(frames, options.dark, c));
    std::vector<LogFit> fits(static_cast<size_t>(channels));
    if (options.sharedShape && channels > 1) {
        // One fit to the channels' mean log: the shape they share.
        cv::Mat logs = levelledLogs(stacks[0], offsets[0]);
        for (int c = 1; c < channels; ++c)
            logs += levelledLogs(stacks[size_t(c)], offsets[size_t(c)]);
        logs /= channels;
        const LogFit shared = fitLogs(logs, b, options.smoothness, first.size());
        for (LogFit& f : fits)
            f = shared;
    } else {
        for (int c = 0; c < channels; ++c)
            fits[size_t(c)] = fitLogs(levelledLogs(stacks[size_t(c)], offsets[size_t(c)]), b,
                                      options.smoothness, first.size());
    }

    // The fields at the frame's own sample centres, mean 1 per channel.
    const cv::Mat fullX = cosines(b.count, first.cols);
    const cv::Mat fullY = cosines(b.count, first.rows);
    const double longer = std::max(first.cols, first.rows);
    const std::vector<double> fullU = axisOf(first.cols, first.cols / longer);
    const std::vector<double> fullV = axisOf(first.rows, first.rows / longer);
    std::vector<cv::Mat> flatPlanes;
    std::vector<cv::Mat> darkPlanes;
    FlatFieldEstimate estimate;
    estimate.smoothness = 0;
    estimate.explained = 0;
    for (int c = 0; c < channels; ++c) {
        cv::Mat logField = evaluate(fits[size_t(c)].coefficients, fullX, fullY);
        if (!fits[size_t(c)].polynomial.empty())
            logField += evaluatePolynomial(fits[size_t(c)].polynomial, fullU, fullV);
        cv::Mat field;
        cv::exp(logField, field);
        field /= cv::mean(field)[0];
        flatPlanes.push_back(field);
        darkPlanes.push_back(cv::Mat(first.size(), CV_32F, cv::Scalar(offsets[size_t(c)])));
        estimate.smoothness += fits[size_t(c)].lambda / channels;
        estimate.explained += fits[size_t(c)].explained / channels;
    }
    cv::merge(flatPlanes, estimate.flat);
    cv::merge(darkPlanes, estimate.dark);
    if (!options.dark.empty())
        estimate.dark += options.dark;

    // Each frame's brightness: its mean under the field, over the frames' mean.
    std::vector<cv::Scalar> means(frames.size());
    parallelFor(int(frames.size()), int64_t(first.total()) * channels * int64_t(frames.size()) * 3,
                [&](int begin, int end) {
                    for (int i = begin; i < end; ++i)
                        means[size_t(i)] = meanUnderField(frames[size_t(i)], estimate.dark, estimate.flat);
                });
    cv::Scalar total;
    for (const cv::Scalar& m : means)
        total += m;
    for (int c = 0; c < 4; ++c)
        estimate.level[c] = c < channels ? total[c] / double(frames.size()) : 0.0;
    for (const cv::Scalar& m : means) {
        cv::Scalar bi;
        for (int c = 0; c < channels; ++c)
            bi[c] = std::abs(estimate.level[c]) > 1e-12 ? m[c] / estimate.level[c] : 1.0;
        estimate.brightness.push_back(bi);
    }
    return estimate;
}

cv::Scalar frameBrightness(const cv::Mat& frame, const FlatFieldEstimate& estimate)
{
    const cv::Scalar m = meanUnderField(frame, estimate.dark, estimate.flat);
    cv::Scalar b;
    for (int c = 0; c < frame.channels(); ++c)
        b[c] = std::abs(estimate.level[c]) > 1e-12 ? m[c] / estimate.level[c] : 1.0;
    return b;
}

cv::Mat gainsOfFlat(const cv::Mat& flat)
{
    cv::Mat gains;
    cv::divide(1.0, cv::max(flat, 1e-6), gains);
    return gains;
}

} // namespace kest
