// flip: mirror images, at the frame's own depth and with all its channels.
#include "subcommand.hpp"

namespace kestimage {

Subcommand flipSubcommand()
{
    return operationSubcommand("flip", "kestimage flip --horizontal scans/ -o mirrored/");
}

} // namespace kestimage
