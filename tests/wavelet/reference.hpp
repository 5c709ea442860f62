// A plain transform to hold the library's against: one row and one column at a
// time, each step of the lifting written out on its own, exactly as the rules
// give them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

namespace kest::reference {

// Works in place on a one-channel float matrix, keeping the coarsest approximations at the top
// left. The forward transform splits each level's region by rows, then columns, and halves it for
// the next level; the inverse starts from the smallest region and undoes columns before rows. Both
// share the two lifting steps, and both, like the band mean, return with the image untouched when
// the size check refuses it. The scale is rounded to float once, so the lifting stays in single
// precision.
inline const float kK = static_cast<float>(std::sqrt(2.0));

// The range of levels is tested before the shift, which would be undefined for a large count. At
// least two coefficients must remain per side, because the lifting reads s[n - 2] and d[1]. 24 x
// 16 with 3 levels leaves 3 x 2 and passes; with 4, 24 % 16 is 8 and it fails.
inline bool fits(const cv::Mat& image, int levels)
{
    if (image.type() != CV_32FC1 || levels < 1 || levels > 20)
        return false;
    const int side = 1 << levels;
    return image.cols % side == 0 && image.rows % side == 0 && image.cols / side >= 2 &&
           image.rows / side >= 2;
}

// Steps 2 to 4 of the forward step on v, which holds s[0..n) then d[0..n).
inline void liftForward(float* v, int length)
{
    const int n = length / 2;
    float* s = v;
    float* d = v + n;
    // Details come first, since they are predicted from approximations not yet updated.
    for (int i = 0; i <= n - 2; ++i)
        d[i] = d[i] - (s[i] + s[i + 1]) / 2;
    // The last detail has no approximation to its right, so it reuses the last two: for 1 to 8
    // that is 8 - (5 + 7) / 2 = 2.
    d[n - 1] = d[n - 1] - (s[n - 2] + s[n - 1]) / 2;
    // There is no d[-1], so d[0] and d[1] stand in.
    s[0] = s[0] + (d[0] + d[1]) / 4;
    for (int i = 1; i <= n - 1; ++i)
        s[i] = s[i] + (d[i - 1] + d[i]) / 4;
    for (int i = 0; i < n; ++i) {
        s[i] = s[i] * kK;
        d[i] = d[i] / kK;
    }
}

// Steps 1 to 3 of the inverse step on v.
inline void liftInverse(float* v, int length)
{
    const int n = length / 2;
    float* s = v;
    float* d = v + n;
    for (int i = 0; i < n; ++i) {
        s[i] = s[i] / kK;
        d[i] = d[i] * kK;
    }
    // The approximations must be restored before the details, which were predicted from them.
    s[0] = s[0] - (d[0] + d[1]) / 4;
    for (int i = 1; i <= n - 1; ++i)
        s[i] = s[i] - (d[i - 1] + d[i]) / 4;
    for (int i = 0; i <= n - 2; ++i)
        d[i] = d[i] + (s[i] + s[i + 1]) / 2;
    d[n - 1] = d[n - 1] + (s[n - 2] + s[n - 1]) / 2;
}

inline void dwt(cv::Mat& image, int levels)
{
    if (!fits(image, levels))
        return;
    std::vector<float*> rows(image.rows);
    for (int r = 0; r < image.rows; ++r)
        rows[r] = image.ptr<float>(r);
    std::vector<float> rowBuffer(image.cols), columnBuffer(image.rows);
    int w = image.cols, h = image.rows;
    for (int level = 0; level < levels; ++level) {
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c)
                rowBuffer[c] = rows[r][c];
            // Even samples go to the front half, odd ones to the back.
            for (int i = 0; i < w / 2; ++i) {
                rows[r][i] = rowBuffer[2 * i];
                rows[r][w / 2 + i] = rowBuffer[2 * i + 1];
            }
            liftForward(rows[r], w);
        }
        for (int c = 0; c < w; ++c) {
            for (int i = 0; i < h / 2; ++i) {
                columnBuffer[i] = rows[2 * i][c];
                columnBuffer[h / 2 + i] = rows[2 * i + 1][c];
            }
            liftForward(columnBuffer.data(), h);
            for (int r = 0; r < h; ++r)
                rows[r][c] = columnBuffer[r];
        }
        w /= 2;
        h /= 2;
    }
}

inline void idwt(cv::Mat& image, int levels)
{
    if (!fits(image, levels))
        return;
    std::vector<float*> rows(image.rows);
    for (int r = 0; r < image.rows; ++r)
        rows[r] = image.ptr<float>(r);
    std::vector<float> rowBuffer(image.cols), columnBuffer(image.rows), merged(image.rows);
    // The coarsest region: 64 columns at 3 levels start from 64 >> 2 = 16.
    int w = image.cols >> (levels - 1), h = image.rows >> (levels - 1);
    for (int level = 0; level < levels; ++level) {
        for (int c = 0; c < w; ++c) {
            for (int r = 0; r < h; ++r)
                columnBuffer[r] = rows[r][c];
            liftInverse(columnBuffer.data(), h);
            for (int i = 0; i < h / 2; ++i) {
                merged[2 * i] = columnBuffer[i];
                merged[2 * i + 1] = columnBuffer[h / 2 + i];
            }
            for (int r = 0; r < h; ++r)
                rows[r][c] = merged[r];
        }
        for (int r = 0; r < h; ++r) {
            liftInverse(rows[r], w);
            for (int i = 0; i < w / 2; ++i) {
                rowBuffer[2 * i] = rows[r][i];
                rowBuffer[2 * i + 1] = rows[r][w / 2 + i];
            }
            for (int c = 0; c < w; ++c)
                rows[r][c] = rowBuffer[c];
        }
        w *= 2;
        h *= 2;
    }
}

inline void flatten(cv::Mat& image, int levels)
{
    if (!fits(image, levels))
        return;
    const int bw = image.cols >> levels, bh = image.rows >> levels;
    // Rounded to float at each addition, so the row-major order is part of the result.
    float sum = 0;
    for (int r = 0; r < bh; ++r)
        for (int c = 0; c < bw; ++c)
            sum = sum + image.at<float>(r, c);
    const float mean = sum / (bw * bh);
    for (int r = 0; r < bh; ++r)
        for (int c = 0; c < bw; ++c)
            image.at<float>(r, c) = mean;
}

// Bits of two float images compared in full; the first differing sample.
inline bool sameBits(const cv::Mat& a, const cv::Mat& b, cv::Point* where = nullptr)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    for (int r = 0; r < a.rows; ++r)
        for (int c = 0; c < a.cols; ++c) {
            uint32_t x, y;
            // Comparing bit patterns tells 0 from -0 and lets identical NaNs match.
            std::memcpy(&x, &a.at<float>(r, c), 4);
            std::memcpy(&y, &b.at<float>(r, c), 4);
            if (x != y) {
                if (where)
                    *where = {c, r};
                return false;
            }
        }
    return true;
}

} // namespace kest::reference
