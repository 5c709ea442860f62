// denoise: the switching median filter for impulse noise, channel by channel.
#include "subcommand.hpp"

namespace kestimage {

Subcommand denoiseSubcommand()
{
    return operationSubcommand("denoise", "kestimage denoise speckled.png -o clean.png");
}

} // namespace kestimage
