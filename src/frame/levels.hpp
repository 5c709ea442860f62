// Levels of the 8-bit scale at other sample depths.
//
// The algorithms' fixed levels (thresholds, clips, the extremes of impulse
// noise) are written for 8-bit samples. At another depth a level c of the
// 8-bit scale is c x 65535 / 255 at 16 bits and c / 255 at float, whose full
// scale is 1.0: 255 becomes the depth's maximum, 0 stays 0, and a frame whose
// 16-bit samples are v x 257 meets every level where its 8-bit v did.
#pragma once

#include <opencv2/core.hpp>

namespace kest {

// The level `level8` of the 8-bit scale at `depth` (CV_8U, CV_16U or CV_32F).
inline double levelAt(double level8, int depth)
{
    CV_Assert(depth == CV_8U || depth == CV_16U || depth == CV_32F);
    if (depth == CV_16U)
        return level8 * 65535.0 / 255.0;
    if (depth == CV_32F)
        return level8 / 255.0;
    return level8;
}

} // namespace kest
