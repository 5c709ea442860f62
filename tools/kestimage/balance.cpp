// balance: the automatic white balance, applied through the gain tables.
#include "subcommand.hpp"

namespace kestimage {

Subcommand balanceSubcommand()
{
    return operationSubcommand(
        "balance", "kestimage balance slide.png -o balanced.png     prints e.g. R ×1.33 G ×1.00 B ×0.87");
}

} // namespace kestimage
