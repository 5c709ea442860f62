// The spectrum windows "src" and "dst", shown in turn, and the check that
// keeps a process without a display from being taken down by the window
// backend.
#include "display/display.hpp"

#include <atomic>
#include <cstdlib>

#include <opencv2/highgui.hpp>

#include "flatfield/flatfield.hpp"

namespace kest {

namespace {

// Displays made by this process, shared by every object.
std::atomic<int> displays{0};

bool isSet(const char* variable)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

} // namespace

const char* spectrumWindowName(int displayIndex)
{
    return displayIndex % 2 == 0 ? "src" : "dst";
}

bool hasDisplay()
{
#if defined(__unix__) && !defined(__APPLE__)
    // Without either, the window backends abort the process instead of
    // failing the call.
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

int displayCount()
{
    return displays.load();
}

const char* showPowerSpectrum(const cv::Mat& spectrum)
{
    const cv::Mat image = powerSpectrumImage(spectrum);
    const char* name = spectrumWindowName(displays.fetch_add(1));
    if (!hasDisplay())
        return nullptr;
    try {
        // Flags 0: a resizable window that is not fitted to the image.
        cv::namedWindow(name, 0);
    } catch (const cv::Exception&) {
        // A library built without windows, or a backend that cannot start.
        return nullptr;
    }
    cv::imshow(name, image);
    return name;
}

} // namespace kest
