// Flat fielding: the frequency-domain gain map and its steps, the two-point
// gain map from a flat reference frame, and the power-spectrum display.
#pragma once

#include <opencv2/core.hpp>

namespace kest {

// ---- Frequency-domain flat fielding ----

// ---- Two-point flat fielding and the spectrum display ----

}  // namespace kest
