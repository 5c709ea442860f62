// The flat fielding's options: their ranges and the names hosts give them.
#include "flatfield/flatfield.hpp"

namespace kest {

bool isValidFlatFieldOptions(const FlatFieldOptions& options)
{
    // A NaN gain fails the comparison and is refused; a mode cast from an unlisted integer is
    // refused too.
    return options.maxGain > 0.0 &&
           (options.mode == FlatFieldMode::Auto || options.mode == FlatFieldMode::Grey ||
            options.mode == FlatFieldMode::Colour);
}

const char* flatFieldModeName(FlatFieldMode mode)
{
    switch (mode) {
    case FlatFieldMode::Grey: return "grey";
    case FlatFieldMode::Colour: return "colour";
    // Auto shares the return below the switch, so an out-of-range mode also reads "auto".
    case FlatFieldMode::Auto: break;
    }
    return "auto";
}

std::optional<FlatFieldMode> parseFlatFieldMode(const std::string& name)
{
    const std::string canonical = canonicalSpelling(name);
    if (canonical == "auto")
        return FlatFieldMode::Auto;
    if (canonical == "grey")
        return FlatFieldMode::Grey;
    if (canonical == "colour")
        return FlatFieldMode::Colour;
    // An unknown name yields no value instead of Auto, so callers can tell it from a real "auto".
    return std::nullopt;
}

} // namespace kest
