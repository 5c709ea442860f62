// The power-spectrum display: the library's only window code, an area of its
// own above flatfield. Nothing else includes the window module; the display
// image itself is the pure powerSpectrumImage of flatfield/flatfield.hpp.
#pragma once

#include <opencv2/core.hpp>

namespace kest {

// The window of the display with the given index: "src" for even ones, "dst"
// for odd ones.
const char* spectrumWindowName(int displayIndex);

// Whether a window can be opened at all: on Linux and the other Unix systems
// but macOS, DISPLAY or WAYLAND_DISPLAY must name a display; elsewhere the
// window backend decides.
bool hasDisplay();

// Displays this process has made so far, shown or skipped.
int displayCount();

// Shows the display image of spectrum in the window of the process's next
// display (the first goes to "src") and returns that window's name. The
// windows stay open. Without a display, or when the window backend can open
// none, nothing is shown and the result is null; the display still counts,
// so the windows keep their turns.
const char* showPowerSpectrum(const cv::Mat& spectrum);

} // namespace kest
