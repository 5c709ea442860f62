// The automatic white-balance estimate: the cores of the large bright regions
// of a 512 x 512 view of the image, and the gains measured there; the grey
// world and the white patch for images without a qualifying bright region;
// the shades-of-grey estimate of the same view, the white point of the
// image's own samples.
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "balance/balance.hpp"
#include "frame/levels.hpp"
#include "tone/tone.hpp"

namespace kest {

double balanceFullScale(const cv::Mat& colour)
{
    CV_Assert(isBalanceColour(colour));
    if (colour.depth() != CV_16U)
        return depthFullScale(colour.depth());
    double low = 0, high = 0;
    cv::minMaxLoc(colour.reshape(1), &low, &high);
    return usedFullScale(CV_16U, high);
}

cv::Mat eightBitView(const cv::Mat& image, double fullScale)
{
    if (image.depth() == CV_8U)
        return image;
    cv::Mat view;
    image.convertTo(view, CV_8U, 255.0 / fullScale);
    return view;
}

cv::Mat brightRegionMask(const cv::Mat& colour, OtsuStats& stats)
{
    CV_Assert(colour.type() == CV_8UC3);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    // The second pass splits the upper class again, so the threshold lands in
    // the brightest part of the image.
    const int threshold = otsuThreshold(grey, 2, stats);
    cv::threshold(grey, grey, threshold, 255, cv::THRESH_TOZERO);

    // A 3 x 3 erosion drops isolated highlights; the next two erosions are
    // sized by the bright runs themselves, so only the cores of the largest
    // regions stay, whatever their size in this image. Each measure is at most
    // the longest run's half-length, so no erosion empties a non-empty mask.
    cv::Mat mask;
    erodeRect(grey, mask, 1, 1);
    erodeRect(mask, grey, longestLight(mask, true), 0);
    erodeRect(grey, mask, 0, longestLight(grey, false));
    return mask;
}

namespace {

// The pixels of the brightest 1 % of grey levels (at least one pixel; ties at
// the lowest level taken all in). Levels of 8 bits, or of 16 for a deeper
// frame (float samples x 65535, saturated), so that a faint frame's
// brightest pixels are told apart from the rest.
cv::Mat brightestPercent(const cv::Mat& colour)
{
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    if (grey.depth() == CV_32F)
        grey.convertTo(grey, CV_16U, 65535.0);
    const int levels = grey.depth() == CV_8U ? 256 : 65536;
    std::vector<long long> histogram(levels, 0);
    for (int y = 0; y < grey.rows; ++y) {
        if (grey.depth() == CV_8U) {
            const unsigned char* row = grey.ptr(y);
            for (int x = 0; x < grey.cols; ++x)
                ++histogram[row[x]];
        } else {
            const unsigned short* row = grey.ptr<unsigned short>(y);
            for (int x = 0; x < grey.cols; ++x)
                ++histogram[row[x]];
        }
    }
    const long long wanted = (static_cast<long long>(grey.total()) + 99) / 100;
    int level = levels - 1;
    for (long long count = histogram[level]; count < wanted && level > 0;)
        count += histogram[--level];
    return grey >= level;
}

// Whether a deep frame has a grey level above 0 anywhere.
bool hasLight(const cv::Mat& colour)
{
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    return cv::countNonZero(grey > 0) > 0;
}

// Every pixel is measured (no clip): the fallbacks are for images whose
// bright pixels are all near clipping.
Balance fallbackBalance(const cv::Mat& colour, BalanceFallback fallback)
{
    const bool grayWorld = fallback == BalanceFallback::GreyWorld;
    const cv::Mat mask =
        grayWorld ? cv::Mat(colour.size(), CV_8UC1, cv::Scalar(255)) : brightestPercent(colour);
    std::optional<Balance> balance = colourMeansUnclipped(colour, mask);
    if (!balance) {
        // Only a float frame whose every sample is not a number has none.
        balance.emplace();
        balance->gains = {64, 64, 64};
        balance->means = {0, 0, 0};
    }
    balance->method = grayWorld ? BalanceMethod::GreyWorld : BalanceMethod::WhitePatch;
    return *balance;
}

} // namespace

cv::Mat balanceLattice(const cv::Mat& image)
{
    const double share = double(image.total()) / double(kBalanceLattice);
    const int step = std::max(1, int(std::ceil(std::sqrt(share))));
    if (step == 1)
        return image;
    cv::Mat lattice((image.rows + step - 1) / step, (image.cols + step - 1) / step, image.type());
    const size_t pixel = image.elemSize();
    for (int y = 0; y < lattice.rows; ++y) {
        const unsigned char* from = image.ptr(y * step);
        unsigned char* to = lattice.ptr(y);
        for (int x = 0; x < lattice.cols; ++x)
            std::memcpy(to + size_t(x) * pixel, from + size_t(x) * size_t(step) * pixel, pixel);
    }
    return lattice;
}

std::optional<Balance> whiteBalance(const cv::Mat& image, OtsuStats& stats, const BalanceOptions& options)
{
    CV_Assert(isValidBalanceOptions(options));
    if (image.empty())
        return std::nullopt;
    CV_Assert(isBalanceColour(image));
    const double full = balanceFullScale(image);
    cv::Mat colour;
    cv::resize(image, colour, {kBalanceSize, kBalanceSize}, 0, 0, cv::INTER_LINEAR);
    const cv::Mat view = eightBitView(colour, full);
    if (options.estimate != BalanceEstimate::BrightRegions) {
        cv::Mat grey;
        cv::cvtColor(view, grey, cv::COLOR_BGR2GRAY);
        otsuThreshold(grey, 2, stats);
        // A black frame shows no light to measure (at its own depth: a faint
        // deep frame may be black in its 8-bit view alone).
        if (colour.depth() == CV_8U ? cv::countNonZero(grey) == 0 : !hasLight(colour))
            return std::nullopt;
        // The white point reads the frame's own samples: the resized copy's
        // interpolation invents levels between them and spreads a highlight
        // clipped whole over its neighbours, where it no longer tells a white
        // at the top from a channel the light drove past it.
        return options.estimate == BalanceEstimate::ShadesOfGrey
                   ? shadesOfGrey(colour, kShadesOfGreyPower, full)
                   : whitePoint(balanceLattice(image), full);
    }
    std::optional<Balance> balance =
        colourTemperature(colour, brightRegionMask(view, stats), options.clip, full);
    // Regions darker than the floor are the brightest of a dark frame's
    // noise, not a light to measure.
    if (balance && !reachesFloor(balance->means, options.floor, full))
        balance.reset();
    if (balance || options.fallback == BalanceFallback::None)
        return balance;
    return fallbackBalance(colour, options.fallback);
}

} // namespace kest
