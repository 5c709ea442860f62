// Applying white-balance gains to a colour image in place.
#include "balance/balance.hpp"
#include "tone/tone.hpp"

namespace kest {

cv::Mat gainLookup(const Gains& gains)
{
    ToneTable blue, green, red;
    buildGainTable(gains.blue, blue);
    buildGainTable(gains.green, green);
    buildGainTable(gains.red, red);
    cv::Mat table(1, 256, CV_8UC3);
    auto* entry = table.ptr<cv::Vec3b>();
    for (int level = 0; level < 256; ++level)
        entry[level] = {blue[level], green[level], red[level]};
    return table;
}

void applyGains(cv::Mat& colour, const Gains& gains)
{
    CV_Assert(colour.type() == CV_8UC3);
    cv::LUT(colour, gainLookup(gains), colour);
}

} // namespace kest
