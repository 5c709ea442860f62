// The white balance's options: their ranges and the names hosts give them.
#include <algorithm>

#include "balance/balance.hpp"

namespace kest {

// Checks the balance's options, scales the floor to a frame's depth and translates between
// enumerators and their hyphenated names. The parsers compare a canonical spelling with what the
// name functions return, so each name is spelled in one place for both directions. An enumerator
// is parsed only if it also stands in its parser's loop.
bool isValidBalanceOptions(const BalanceOptions& options)
{
    return options.clip >= 0 && options.clip <= 255 && options.floor >= 0 && options.floor <= 255 &&
           (options.estimate == BalanceEstimate::BrightRegions ||
            options.estimate == BalanceEstimate::ShadesOfGrey ||
            options.estimate == BalanceEstimate::WhitePoint) &&
           (options.fallback == BalanceFallback::None || options.fallback == BalanceFallback::GreyWorld ||
            options.fallback == BalanceFallback::WhitePatch);
}

bool reachesFloor(const ColourMeans& means, int floor, double fullScale)
{
    // The 8-bit floor as it was: a whole level against whole means.
    if (fullScale == 255)
        return std::max({means.blue, means.green, means.red}) >= floor;
    // The floor is given on the 8-bit scale: 20 becomes 5140 for a full scale of 65535, and about
    // 0.078 for 1. Only the brightest channel has to reach it.
    return std::max({means.blue, means.green, means.red}) >= floor * fullScale / 255.0;
}

const char* balanceFallbackName(BalanceFallback fallback)
{
    switch (fallback) {
    case BalanceFallback::GreyWorld: return "grey-world";
    case BalanceFallback::WhitePatch: return "white-patch";
    case BalanceFallback::None: break;
    }
    // None arrives here, and so would a value outside the enumeration.
    return "none";
}

const char* balanceMethodName(BalanceMethod method)
{
    switch (method) {
    case BalanceMethod::GreyWorld: return "grey-world";
    case BalanceMethod::WhitePatch: return "white-patch";
    case BalanceMethod::ShadesOfGrey: return "shades-of-grey";
    case BalanceMethod::WhitePoint: return "white-point";
    case BalanceMethod::BrightRegions: break;
    }
    // Shared by BrightRegions and any value without a case, so a new method needs its own case to
    // be named rightly.
    return "bright-regions";
}

const char* balanceEstimateName(BalanceEstimate estimate)
{
    switch (estimate) {
    case BalanceEstimate::ShadesOfGrey: return "shades-of-grey";
    case BalanceEstimate::WhitePoint: return "white-point";
    case BalanceEstimate::BrightRegions: break;
    }
    return "bright-regions";
}

std::optional<BalanceEstimate> parseBalanceEstimate(const std::string& name)
{
    const std::string canonical = canonicalSpelling(name);
    for (const BalanceEstimate estimate :
         {BalanceEstimate::BrightRegions, BalanceEstimate::ShadesOfGrey, BalanceEstimate::WhitePoint})
        if (canonical == balanceEstimateName(estimate))
            return estimate;
    // Empty means the name is unknown; there is no default estimate.
    return std::nullopt;
}

std::optional<BalanceFallback> parseBalanceFallback(const std::string& name)
{
    const std::string canonical = canonicalSpelling(name);
    for (const BalanceFallback fallback :
         {BalanceFallback::None, BalanceFallback::GreyWorld, BalanceFallback::WhitePatch})
        if (canonical == balanceFallbackName(fallback))
            return fallback;
    // Unlike the word "none", which gives a set optional holding BalanceFallback::None, an unknown
    // word gives an empty one.
    return std::nullopt;
}

} // namespace kest
