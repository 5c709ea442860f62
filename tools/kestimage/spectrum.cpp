// spectrum: the centred log-magnitude spectrum of a frame's grey level.
#include "subcommand.hpp"

namespace kestimage {

Subcommand spectrumSubcommand()
{
    return operationSubcommand("spectrum", "kestimage spectrum frame.png -o spectrum.png");
}

} // namespace kestimage
