// The white balance's options: their ranges and the names hosts give them.
#include "balance/balance.hpp"

namespace kest {

bool isValidBalanceOptions(const BalanceOptions& options)
{
    return options.clip >= 0 && options.clip <= 255 &&
           (options.fallback == BalanceFallback::None || options.fallback == BalanceFallback::GrayWorld ||
            options.fallback == BalanceFallback::WhitePatch);
}

const char* balanceFallbackName(BalanceFallback fallback)
{
    switch (fallback) {
    case BalanceFallback::GrayWorld: return "gray-world";
    case BalanceFallback::WhitePatch: return "white-patch";
    case BalanceFallback::None: break;
    }
    return "none";
}

const char* balanceMethodName(BalanceMethod method)
{
    switch (method) {
    case BalanceMethod::GrayWorld: return "gray-world";
    case BalanceMethod::WhitePatch: return "white-patch";
    case BalanceMethod::BrightRegions: break;
    }
    return "bright-regions";
}

std::optional<BalanceFallback> parseBalanceFallback(const std::string& name)
{
    for (const BalanceFallback fallback :
         {BalanceFallback::None, BalanceFallback::GrayWorld, BalanceFallback::WhitePatch})
        if (name == balanceFallbackName(fallback))
            return fallback;
    return std::nullopt;
}

} // namespace kest
