// smooth: the sawtooth removal, a 3 x 3 Gaussian blur of every channel.
#include "subcommand.hpp"

namespace kestimage {

Subcommand smoothSubcommand()
{
    return operationSubcommand("smooth", "kestimage smooth upscaled.png -o smooth.png");
}

} // namespace kestimage
