// Every operation the hosts offer, in the order they list them, and the
// hosts' defaults where they differ from the library's.
#include <map>

#include "balance/balance.hpp"
#include "calibration/calibration.hpp"
#include "filters/filters.hpp"
#include "flatfield/flatfield.hpp"
#include "geometry/geometry.hpp"
#include "tone/tone.hpp"
#include "wavelet/wavelet.hpp"

namespace kest {

const std::vector<Operation>& operations()
{
    static const std::vector<Operation> all = {
        balanceOperation(),   backgroundOperation(), flatFieldOperation(),
        applyGainOperation(), smoothOperation(),     denoiseOperation(),
        flipOperation(),      toneOperation(),       spectrumOperation(),
    };
    return all;
}

Value defaultOf(const Operation& operation, const OptionSpec& option, Defaults defaults)
{
    // The hosts' profile, each earned on the quality benchmark where it
    // concerns a picture's look (docs/quality.md). Padding to fit: without it the common camera sizes
    // (2592 x 1944, 4000 x 3000) keep their uneven background. A gain cap of
    // 4: uncapped, the gains under dark objects reach 100 and more.
    static const std::map<std::pair<std::string, std::string>, Value> host = {
        {{"background", "fit"}, true},
        {{"flatfield", "max_gain"}, 4.0},
        // The thresholded median: the switching median changes several per
        // cent of a clean photograph's samples and leaves an isolated impulse
        // on a flat field in place.
        {{"denoise", "threshold"}, kImpulseThreshold},
    };
    if (defaults == Defaults::Host) {
        const auto found = host.find({operation.name, option.name});
        if (found != host.end())
            return found->second;
    }
    return option.defaultValue;
}

} // namespace kest
