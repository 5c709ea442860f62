// The light under a frame read from its slow gradients (see gradient_light.hpp).
#include "flatfield/gradient_light.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "frame/levels.hpp"
#include "frame/parallel.hpp"

namespace kest {

namespace {

constexpr int kSide = 128;         // samples along the longer side of the reduced frame
constexpr int kDegree = 3;         // of the logarithm's polynomial
constexpr int kTerms = 9;          // its monomials x^i y^j, 0 < i + j <= kDegree
constexpr double kDarkest = 6;     // usable samples, on the 8-bit scale: above this
constexpr double kBrightest = 250; // and below this
constexpr int kIterations = 6;
constexpr double kTukey = 4.685;
constexpr int kLeastGradients = 64;
constexpr int kBlock = 4; // the light is computed at one pixel of each kBlock x kBlock

// The monomials' exponents, in the order of the coefficients.
constexpr std::array<std::array<int, 2>, kTerms> kExponents = {
    {{0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {3, 0}}};

double power(double v, int k)
{
    double p = 1;
    for (int i = 0; i < k; ++i)
        p *= v;
    return p;
}

// The frame's grey above dark as floats on the 8-bit scale, reduced by area
// (the frame reduced first, in its own samples: the grey of the reduced
// colours is the reduced grey but for their rounding).
cv::Mat reducedGrey(const cv::Mat& image, double dark)
{
    const double s = double(kSide) / std::max(image.rows, image.cols);
    const cv::Size size(std::max(8, int(std::lround(image.cols * s))),
                        std::max(8, int(std::lround(image.rows * s))));
    // First by whole blocks of k x k (OpenCV's fast area path, the last few
    // rows and columns that make no whole block left out), then to the size.
    const int k = std::max(1, std::max(image.rows, image.cols) / (2 * kSide));
    cv::Mat small = image;
    if (k >= 2) {
        const cv::Mat whole = image(cv::Rect(0, 0, image.cols - image.cols % k, image.rows - image.rows % k));
        cv::resize(whole, small, cv::Size(whole.cols / k, whole.rows / k), 0, 0, cv::INTER_AREA);
    }
    cv::resize(small, small, size, 0, 0, cv::INTER_AREA);
    if (small.channels() == 3)
        cv::cvtColor(small, small, cv::COLOR_BGR2GRAY);
    cv::Mat levels;
    const double toEightBits = 255.0 / levelAt(255, image.depth());
    small.convertTo(levels, CV_32F, toEightBits, -dark * toEightBits);
    return levels;
}

// The fitted logarithm along one row: a cubic in x whose coefficients are
// the row's.
class RowPolynomial
{
public:
    // The row whose pixel centres lie at centreY (y + 0.5 for row y).
    RowPolynomial(const GradientFit& fit, double centreY)
        : full_(std::max(fit.rows, fit.cols)), cols_(fit.cols)
    {
        const double v = centreY / full_ - 0.5 * fit.rows / full_;
        for (int k = 0; k < kTerms; ++k)
            inU_[size_t(kExponents[size_t(k)][0])] +=
                fit.coefficients[size_t(k)] * power(v, kExponents[size_t(k)][1]);
    }
    // At the centre centreX (x + 0.5 for column x).
    double at(double centreX) const
    {
        const double u = centreX / full_ - 0.5 * cols_ / full_;
        return ((inU_[3] * u + inU_[2]) * u + inU_[1]) * u + inU_[0];
    }

private:
    double full_;
    int cols_;
    std::array<double, kDegree + 1> inU_{}; // the coefficient of each power of x on this row
};

double median(std::vector<double> values)
{
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1)
        return *middle;
    return 0.5 * (*middle + *std::max_element(values.begin(), middle));
}

} // namespace

std::optional<GradientFit> fitGradientLight(const cv::Mat& image, double dark)
{
    CV_Assert((image.depth() == CV_8U || image.depth() == CV_16U || image.depth() == CV_32F) &&
              (image.channels() == 1 || image.channels() == 3) && image.rows >= 16 && image.cols >= 16);
    const cv::Mat small = reducedGrey(image, dark);
    cv::Mat logs;
    cv::max(small, 1.0, logs);
    cv::log(logs, logs);
    cv::GaussianBlur(logs, logs, cv::Size(), 1.0);

    // The equations: each usable sample's two differences, as the
    // polynomial's derivatives per reduced sample.
    const int sw = small.cols, sh = small.rows;
    const double scale = std::max(sw, sh);
    auto usable = [&](int y, int x) {
        const float v = small.at<float>(y, x);
        return v > kDarkest && v < kBrightest;
    };
    std::vector<std::array<double, kTerms>> rows;
    std::vector<double> targets;
    for (int y = 1; y < sh - 1; ++y) {
        for (int x = 1; x < sw - 1; ++x) {
            if (!usable(y, x) || !usable(y, x - 1) || !usable(y, x + 1) || !usable(y - 1, x) ||
                !usable(y + 1, x))
                continue;
            const double u = (x + 0.5) / scale - 0.5 * sw / scale;
            const double v = (y + 0.5) / scale - 0.5 * sh / scale;
            std::array<double, kTerms> dx{}, dy{};
            for (int k = 0; k < kTerms; ++k) {
                const int i = kExponents[size_t(k)][0], j = kExponents[size_t(k)][1];
                dx[size_t(k)] = i > 0 ? i * power(u, i - 1) * power(v, j) / scale : 0.0;
                dy[size_t(k)] = j > 0 ? j * power(u, i) * power(v, j - 1) / scale : 0.0;
            }
            rows.push_back(dx);
            targets.push_back((logs.at<float>(y, x + 1) - logs.at<float>(y, x - 1)) / 2);
            rows.push_back(dy);
            targets.push_back((logs.at<float>(y + 1, x) - logs.at<float>(y - 1, x)) / 2);
        }
    }
    if (int(rows.size()) < 2 * kLeastGradients)
        return std::nullopt;

    // A few tens of thousands of equations: on the calling thread (waking
    // the pool would cost more than it saves).
    constexpr size_t kSums = kTerms * (kTerms + 1); // the normal matrix's rows, then the right side
    std::vector<double> weights(rows.size(), 1.0);
    std::vector<double> residuals(rows.size());
    cv::Mat coefficients = cv::Mat::zeros(kTerms, 1, CV_64F);
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        std::array<double, kSums> sum{};
        for (size_t n = 0; n < rows.size(); ++n) {
            if (weights[n] == 0)
                continue;
            const std::array<double, kTerms>& row = rows[n];
            for (int a = 0; a < kTerms; ++a) {
                if (row[size_t(a)] == 0)
                    continue;
                const double wa = weights[n] * row[size_t(a)];
                sum[size_t(kTerms * kTerms + a)] += wa * targets[n];
                for (int b = a; b < kTerms; ++b)
                    sum[size_t(a * kTerms + b)] += wa * row[size_t(b)];
            }
        }
        cv::Mat normal = cv::Mat::eye(kTerms, kTerms, CV_64F) * 1e-9;
        cv::Mat right = cv::Mat::zeros(kTerms, 1, CV_64F);
        for (int a = 0; a < kTerms; ++a) {
            right.at<double>(a) += sum[size_t(kTerms * kTerms + a)];
            for (int b = a; b < kTerms; ++b)
                normal.at<double>(a, b) += sum[size_t(a * kTerms + b)];
        }
        for (int a = 0; a < kTerms; ++a)
            for (int b = 0; b < a; ++b)
                normal.at<double>(a, b) = normal.at<double>(b, a);
        cv::solve(normal, right, coefficients, cv::DECOMP_SVD);
        std::array<double, kTerms> c{};
        for (int k = 0; k < kTerms; ++k)
            c[size_t(k)] = coefficients.at<double>(k);
        for (size_t n = 0; n < rows.size(); ++n) {
            double fitted = 0;
            for (int k = 0; k < kTerms; ++k)
                fitted += rows[n][size_t(k)] * c[size_t(k)];
            residuals[n] = targets[n] - fitted;
        }
        std::vector<double> kept;
        kept.reserve(rows.size());
        for (size_t n = 0; n < rows.size(); ++n)
            if (weights[n] > 0)
                kept.push_back(std::abs(residuals[n]));
        const double spread = 1.4826 * median(kept) + 1e-9;
        for (size_t n = 0; n < rows.size(); ++n) {
            const double r = residuals[n] / (kTukey * spread);
            weights[n] = std::abs(r) < 1 ? (1 - r * r) * (1 - r * r) : 0.0;
        }
    }

    GradientFit fit;
    for (int k = 0; k < kTerms; ++k)
        fit.coefficients[size_t(k)] = coefficients.at<double>(k);
    fit.rows = image.rows;
    fit.cols = image.cols;
    return fit;
}

cv::Mat gradientLightFrame(const GradientFit& fit)
{
    // The light at the centres of blocks of kBlock x kBlock pixels, brightest
    // 1, then resized to every pixel (bilinear, centres on centres): the
    // light is smooth, and an exponential at every pixel of a large frame
    // would cost more than the rest of its estimate.
    const int cols = (fit.cols + kBlock - 1) / kBlock, rows = (fit.rows + kBlock - 1) / kBlock;
    cv::Mat coarse(rows, cols, CV_32F);
    const double half = 0.5 * kBlock;
    for (int j = 0; j < rows; ++j) {
        const RowPolynomial p(fit, kBlock * j + half);
        float* out = coarse.ptr<float>(j);
        for (int i = 0; i < cols; ++i)
            out[i] = float(p.at(kBlock * i + half));
    }
    double lowest = 0, highest = 0;
    cv::minMaxLoc(coarse, &lowest, &highest);
    cv::subtract(coarse, highest, coarse);
    cv::exp(coarse, coarse);
    cv::Mat light;
    cv::resize(coarse, light, cv::Size(fit.cols, fit.rows), 0, 0, cv::INTER_LINEAR);
    return light;
}

cv::Mat gradientLight(const cv::Mat& image, double dark)
{
    const std::optional<GradientFit> fit = fitGradientLight(image, dark);
    return fit ? gradientLightFrame(*fit) : cv::Mat();
}

double lightSpread(const GradientFit& fit)
{
    return latticeSpread(fit.rows, fit.cols,
                         [&](int y, int x) { return RowPolynomial(fit, y + 0.5).at(x + 0.5); });
}

double lightSpread(const cv::Mat& light)
{
    CV_Assert(light.type() == CV_32F && !light.empty());
    return latticeSpread(light.rows, light.cols, [&](int y, int x) {
        return std::log(std::max(double(light.at<float>(y, x)), 1e-12));
    });
}

} // namespace kest
