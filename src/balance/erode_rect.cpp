// Binary erosion with a rectangular window, by running counts of set pixels.
#include <cstdint>
#include <vector>

#include "balance/balance.hpp"
#include "frame/frame.hpp"

namespace kest {

namespace {

bool overlaps(const cv::Mat& a, const cv::Mat& b)
{
    return !a.empty() && !b.empty() && a.datastart < b.dataend && b.datastart < a.dataend;
}

// A pixel is kept when the (2 halfWidth + 1) pixels of its row around it are
// all set and so are those of the rows around it: a run of set pixels along
// the row, then a run of such rows down each column. Each count costs O(1) per
// pixel whatever the window, and both walk the rows in memory order.
void erodeInto(const cv::Mat& src, cv::Mat& out, int halfWidth, int halfHeight)
{
    out.setTo(0);
    const int width = src.cols;
    const int height = src.rows;
    if (2LL * halfWidth >= width || 2LL * halfHeight >= height)
        return;
    const int windowWidth = 2 * halfWidth + 1;
    const int windowHeight = 2 * halfHeight + 1;

    // rowsSet[x]: consecutive rows, up to the current one, whose row window
    // around x is all set.
    std::vector<int> rowsSet(width, 0);
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = src.ptr<unsigned char>(y);
        int run = 0;
        for (int x = 0; x < width; ++x) {
            run = row[x] ? run + 1 : 0;
            // The run ending at x covers the row window of its centre x - halfWidth.
            if (x >= windowWidth - 1) {
                int& rows = rowsSet[x - halfWidth];
                rows = run >= windowWidth ? rows + 1 : 0;
            }
        }
        if (y >= windowHeight - 1) {
            unsigned char* kept = out.ptr<unsigned char>(y - halfHeight);
            for (int x = halfWidth; x < width - halfWidth; ++x)
                kept[x] = rowsSet[x] >= windowHeight ? 255 : 0;
        }
    }
}

} // namespace

void erodeRect(const cv::Mat& src, cv::Mat& dst, int halfWidth, int halfHeight)
{
    CV_Assert(src.type() == CV_8UC1 && halfWidth >= 0 && halfHeight >= 0);
    // Rows are written below rows still to be read, so a result over its own
    // source is built aside first.
    if (overlaps(src, dst) && dst.size() == src.size() && dst.type() == src.type()) {
        cv::Mat out(src.size(), CV_8UC1);
        erodeInto(src, out, halfWidth, halfHeight);
        out.copyTo(dst);
        return;
    }
    dst.create(src.size(), CV_8UC1);
    erodeInto(src, dst, halfWidth, halfHeight);
}

} // namespace kest

void CKestImage::Ddilation(IplImage* pSrc, IplImage* pDst, int nHalfW, int nHalfH)
{
    if (!pSrc || !pDst || nHalfW < 0 || nHalfH < 0)
        return;
    const cv::Mat src = kest::asMat(pSrc);
    cv::Mat dst = kest::asMat(pDst);
    if (src.type() != CV_8UC1 || dst.type() != CV_8UC1 || src.size() != dst.size())
        return;
    kest::erodeRect(src, dst, nHalfW, nHalfH);
}
