// The flat field's surface method (see smooth_flat_field.cpp).
#pragma once

#include "frame/operation.hpp"

namespace kest {

// The spread (the scaled median absolute deviation of the cells' logarithms
// from the fitted light) above which the scene's own shading is too strong
// for one frame to tell it from the light.
constexpr double kSceneSpread = 0.15;

// The flatfield operation's surface method: the light estimated as the
// background correction's smooth surface without a dark floor, gains at most
// max_gain, its level divided by it as one gain map for all three channels,
// applied to the frame (a 16-bit file at its own depth); the record gives the
// gain range, the targets (the level, in the file's units) and the spread,
// with a warning above kSceneSpread.
Report smoothFlatFieldFrame(OperationFrame& frame, const OptionValues& values);

} // namespace kest
