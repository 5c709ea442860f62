// The switching median filter with growing windows, and its frame fill.
//
// Only a window's minimum and maximum decide whether a pixel is an extreme, so
// those come from erosions and dilations of the unfiltered image, a band of
// rows at a time; the values of a window are read only for a pixel that is
// one of its extremes and whose window has room for a value between them.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "filters/filters.hpp"
#include "frame/facade.hpp"
#include "frame/frame.hpp"

namespace kest {

namespace {

// Half the side of the largest window (9 x 9), and so the width of the frame
// that no window fits around.
constexpr int kFrame = 4;
// Windows of 3, 5, 7 and 9 pixels: half sides 1 to kWindows.
constexpr int kWindows = 4;
constexpr int kLargestWindow = (2 * kFrame + 1) * (2 * kFrame + 1);
// Rows filtered per band: bounds the scratch images at a few rows of the image
// while keeping the kFrame extra rows above and below each band cheap.
constexpr int kBandRows = 64;

struct WindowExtremes {
    cv::Mat minimum[kWindows];
    cv::Mat maximum[kWindows];
};

// Square windows nest: each is the 3 x 3 neighbourhood of the windows one size
// smaller, so every size is one 3 x 3 erosion (dilation) of the one before.
// Rows within kWindows of the band's edges come out wrong, and columns within
// kWindows of the image's, but no filtered pixel's window reaches them.
void computeExtremes(const cv::Mat& band, WindowExtremes& extremes)
{
    const cv::Mat square3; // OpenCV's 3 x 3 rectangle
    const cv::Point centre(-1, -1);
    cv::erode(band, extremes.minimum[0], square3, centre, 1, cv::BORDER_REPLICATE);
    cv::dilate(band, extremes.maximum[0], square3, centre, 1, cv::BORDER_REPLICATE);
    for (int k = 1; k < kWindows; ++k) {
        cv::erode(extremes.minimum[k - 1], extremes.minimum[k], square3, centre, 1, cv::BORDER_REPLICATE);
        cv::dilate(extremes.maximum[k - 1], extremes.maximum[k], square3, centre, 1, cv::BORDER_REPLICATE);
    }
}

// The value at position (count - 1) / 2 once sorted. A 3 x 3 window has at
// most 8 candidates: there, counting each one's rank without branches beats
// a selection that branches on every comparison of noisy values.
int lowerMedian(unsigned char* values, int count)
{
    const int position = (count - 1) / 2;
    if (count <= 8) {
        for (int i = 0; i < count; ++i) {
            int below = 0;
            int belowOrEqual = 0;
            for (int j = 0; j < count; ++j) {
                below += values[j] < values[i];
                belowOrEqual += values[j] <= values[i];
            }
            if (below <= position && position < belowOrEqual)
                return values[i];
        }
    }
    std::nth_element(values, values + position, values + count);
    return values[position];
}

// The new value of a pixel g that is the minimum low or the maximum high of its
// window of half side half, decided by the window's values strictly between
// low and high; -1 when there are none. The centre is g, so never one of them.
int decideByCandidates(const cv::Mat& source, int y, int x, int half, int low, int high, int g)
{
    unsigned char candidates[kLargestWindow];
    int count = 0;
    int smallest = high;
    int largest = low;
    for (int wy = y - half; wy <= y + half; ++wy) {
        const unsigned char* row = source.ptr(wy);
        for (int wx = x - half; wx <= x + half; ++wx) {
            const int value = row[wx];
            if (value > low && value < high) {
                candidates[count++] = static_cast<unsigned char>(value);
                smallest = std::min(smallest, value);
                largest = std::max(largest, value);
            }
        }
    }
    if (count == 0)
        return -1;
    // Within 2 levels of a candidate the pixel is taken for detail, not noise.
    if (std::min(std::abs(g - smallest), std::abs(g - largest)) <= 2)
        return g;
    return lowerMedian(candidates, count);
}

// minimum[k] and maximum[k] point at the extremes of the windows of half side
// k + 1 in the pixel's row.
unsigned char filterPixel(const cv::Mat& source, int y, int x, const unsigned char* const minimum[],
                          const unsigned char* const maximum[])
{
    const int g = source.ptr(y)[x];
    // Ranges grow with the window: when even the largest holds no value
    // strictly between its extremes, no window has candidates.
    if (maximum[kWindows - 1][x] - minimum[kWindows - 1][x] < 2)
        return static_cast<unsigned char>(g);
    for (int k = 0; k < kWindows; ++k) {
        const int low = minimum[k][x];
        const int high = maximum[k][x];
        // Inside its window's range: the search stops, and no window before
        // this one had candidates, or it would have decided already.
        if (low < g && g < high)
            return static_cast<unsigned char>(g);
        // g is low or high; a value strictly between needs a gap of 2.
        if (high - low >= 2) {
            const int decided = decideByCandidates(source, y, x, k + 1, low, high, g);
            if (decided >= 0)
                return static_cast<unsigned char>(decided);
        }
    }
    return static_cast<unsigned char>(g);
}

// Rows 0-3 and H-4 to H-1 (inner columns) from rows 4 and H-5, then columns
// 0-3 and W-4 to W-1 of every row from columns 4 and W-5, in this order: on
// images of 5 to 8 pixels the later copies read what the earlier ones wrote.
void fillFrame(cv::Mat& image)
{
    const int width = image.cols;
    const int height = image.rows;
    const int innerColumns = width - 2 * kFrame;
    if (innerColumns > 0) {
        for (int y = 0; y < kFrame; ++y)
            std::memcpy(image.ptr(y) + kFrame, image.ptr(kFrame) + kFrame, innerColumns);
        for (int y = height - kFrame; y < height; ++y)
            std::memcpy(image.ptr(y) + kFrame, image.ptr(height - 1 - kFrame) + kFrame, innerColumns);
    }
    for (int y = 0; y < height; ++y) {
        unsigned char* row = image.ptr(y);
        std::memset(row, row[kFrame], kFrame);
        std::memset(row + width - kFrame, row[width - 1 - kFrame], kFrame);
    }
}

} // namespace

void switchingMedianFilter(cv::Mat& gray)
{
    // Below 5 rows or columns the frame fill would reach past the image.
    if (gray.type() != CV_8UC1 || gray.rows <= kFrame || gray.cols <= kFrame)
        return;
    const cv::Mat source = gray.clone();
    const int width = gray.cols;
    const int height = gray.rows;
    WindowExtremes extremes;
    for (int top = kFrame; top < height - kFrame; top += kBandRows) {
        const int bottom = std::min(top + kBandRows, height - kFrame);
        computeExtremes(source.rowRange(top - kFrame, bottom + kFrame), extremes);
        for (int y = top; y < bottom; ++y) {
            const int bandRow = y - top + kFrame;
            const unsigned char* minimum[kWindows];
            const unsigned char* maximum[kWindows];
            for (int k = 0; k < kWindows; ++k) {
                minimum[k] = extremes.minimum[k].ptr(bandRow);
                maximum[k] = extremes.maximum[k].ptr(bandRow);
            }
            unsigned char* out = gray.ptr(y);
            for (int x = kFrame; x < width - kFrame; ++x)
                out[x] = filterPixel(source, y, x, minimum, maximum);
        }
    }
    fillFrame(gray);
}

} // namespace kest

void CKestImage::MidValueFilter(IplImage* pGray)
{
    cv::Mat gray = kest::asMat(pGray);
    kest::switchingMedianFilter(gray);
}
