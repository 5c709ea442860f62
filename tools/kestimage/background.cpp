// background: the wavelet background correction.
#include "subcommand.hpp"

namespace kestimage {

Subcommand backgroundSubcommand()
{
    return operationSubcommand(
        "background",
        "kestimage background slides/ -o corrected/ --jobs 8     (frames larger than 256 on a side)");
}

} // namespace kestimage
