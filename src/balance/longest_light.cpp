// The average half-length of the bright runs of a mask, along rows or columns.
#include <cstdint>
#include <vector>

#include "balance/balance.hpp"
#include "frame/frame.hpp"

namespace kest {

int longestLight(const cv::Mat& mask, bool horizontal)
{
    CV_Assert(mask.empty() || mask.type() == CV_8UC1);
    // Both start at 1, so a mask without runs measures 1 and a single short
    // run still measures 0.
    std::uint64_t halfLengths = 1;
    std::uint64_t runs = 1;
    const auto close = [&](int length) {
        halfLengths += static_cast<std::uint64_t>((length - 1) / 2);
        ++runs;
    };

    if (horizontal) {
        for (int y = 0; y < mask.rows; ++y) {
            const unsigned char* row = mask.ptr<unsigned char>(y);
            int length = 0;
            for (int x = 0; x < mask.cols; ++x) {
                if (row[x]) {
                    ++length;
                } else if (length > 0) {
                    close(length);
                    length = 0;
                }
            }
            // A run that reaches the end of its row is dropped.
        }
    } else {
        // One open run per column, so the columns are walked a row at a time.
        std::vector<int> lengths(mask.cols, 0);
        for (int y = 0; y < mask.rows; ++y) {
            const unsigned char* row = mask.ptr<unsigned char>(y);
            for (int x = 0; x < mask.cols; ++x) {
                int& length = lengths[x];
                if (row[x]) {
                    ++length;
                } else if (length > 0) {
                    close(length);
                    length = 0;
                }
            }
        }
    }
    return static_cast<int>(halfLengths / runs);
}

} // namespace kest

int CKestImage::LongestLight(IplImage* pMask, int bHorizontal)
{
    if (!pMask)
        return 1;
    const cv::Mat mask = kest::asMat(pMask);
    if (mask.type() != CV_8UC1)
        return 1;
    return kest::longestLight(mask, bHorizontal != 0);
}
