// The list of subcommands, from subcommands.def.
#include "subcommand.hpp"

namespace kestimage {

std::vector<Subcommand> allSubcommands()
{
    return {
#define KESTIMAGE_SUBCOMMAND(name) name##Subcommand(),
#include "subcommands.def"
#undef KESTIMAGE_SUBCOMMAND
    };
}

} // namespace kestimage
