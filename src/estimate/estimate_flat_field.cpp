// A first estimate of the flat field from ordinary frames: the sample-wise
// mean of the frames, smoothed by a wide Gaussian.
#include "estimate/estimate.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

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

cv::Mat normalisedToMeanOne(cv::Mat field)
{
    const cv::Scalar mean = cv::mean(field);
    std::vector<cv::Mat> planes;
    cv::split(field, planes);
    for (int c = 0; c < int(planes.size()); ++c)
        planes[c] /= std::max(mean[c], 1e-12);
    cv::merge(planes, field);
    return field;
}

} // namespace

FlatFieldEstimate estimateFlatField(const std::vector<cv::Mat>& frames,
                                    const FlatFieldEstimateOptions& options)
{
    CV_Assert(isEstimateStack(frames));
    std::vector<cv::Mat> floats;
    for (const cv::Mat& f : frames) {
        cv::Mat g;
        f.convertTo(g, CV_32F);
        if (!options.dark.empty())
            g -= options.dark;
        floats.push_back(g);
    }
    cv::Mat median = cv::Mat::zeros(floats.front().size(), floats.front().type());
    for (const cv::Mat& f : floats)
        median += f / double(floats.size());
    const double sigma = std::max(median.rows, median.cols) / 8.0;
    cv::GaussianBlur(median, median, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
    FlatFieldEstimate estimate;
    estimate.flat = normalisedToMeanOne(median);
    estimate.dark =
        options.dark.empty() ? cv::Mat::zeros(median.size(), median.type()) : options.dark.clone();
    estimate.smoothness = sigma;
    for (const cv::Mat& f : floats) {
        cv::Scalar b = cv::mean(f);
        estimate.brightness.push_back(b);
    }
    cv::Scalar total;
    for (const cv::Scalar& b : estimate.brightness)
        total += b;
    for (cv::Scalar& b : estimate.brightness)
        for (int c = 0; c < 4; ++c)
            b[c] = total[c] > 0 ? b[c] * double(frames.size()) / total[c] : 1.0;
    estimate.explained = 0;
    return estimate;
}

cv::Scalar frameBrightness(const cv::Mat& frame, const FlatFieldEstimate& estimate)
{
    cv::Mat g;
    frame.convertTo(g, CV_32F);
    g -= estimate.dark;
    cv::Mat ratio;
    cv::divide(g, estimate.flat, ratio);
    return cv::mean(ratio);
}

cv::Mat gainsOfFlat(const cv::Mat& flat)
{
    cv::Mat gains;
    cv::divide(1.0, cv::max(flat, 1e-6), gains);
    return gains;
}

} // namespace kest
