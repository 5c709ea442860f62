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

namespace {

constexpr long long kHostBalanceFloor = 32;

} // namespace

Value defaultOf(const Operation& operation, const OptionSpec& option, Defaults defaults)
{
    // The hosts' profile. Padding to fit: without it the common camera sizes
    // (2592 x 1944, 4000 x 3000) keep their uneven background. A gain cap of
    // 4: uncapped, the gains under dark objects reach 100 and more. A floor of
    // 32 for the white balance's bright regions: a dark frame's noise (levels
    // 0 to 30) otherwise gives "bright regions" of means near 20 and gains
    // that colour the frame.
    static const std::map<std::pair<std::string, std::string>, Value> host = {
        {{"background", "fit"}, true},
        {{"flatfield", "max_gain"}, 4.0},
        {{"balance", "floor"}, kHostBalanceFloor},
        {{"background", "floor"}, kHostBalanceFloor},
        {{"flatfield", "floor"}, kHostBalanceFloor},
    };
    if (defaults == Defaults::Host) {
        const auto found = host.find({operation.name, option.name});
        if (found != host.end())
            return found->second;
    }
    return option.defaultValue;
}

} // namespace kest
