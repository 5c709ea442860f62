// The white balance's options as the subcommands share them.
#include "correction_options.hpp"

namespace kestimage {

// Registers the white balance's two options, turns their values into JSON and words a hint, all
// from one BalanceOptions. Parsing writes straight into the caller's object, so that object must
// outlive the parse. The JSON and the hint read the values as they stand, so they reflect the
// command line only after parsing.
void addBalanceOptions(CLI::App& app, kest::BalanceOptions& options, const std::string& what)
{
    app.add_option("--clip", options.clip,
                   "Clip level of " + what +
                       ", 0 to 255: a pixel whose blue, or whose green and red both, lie above it "
                       "is not measured (default 240; raise it for bright slides under bluish light)")
        ->check(CLI::Range(0, 255));
    app.add_option_function<std::string>(
           "--fallback",
           [&options](const std::string& name) {
               // An unknown name throws before the assignment, so options.fallback keeps its
               // earlier value.
               const std::optional<kest::BalanceFallback> fallback = kest::parseBalanceFallback(name);
               if (!fallback)
                   throw CLI::ValidationError("--fallback",
                                              "'" + name + "' is not none, gray-world or white-patch");
               options.fallback = *fallback;
           },
           "When " + what +
               " finds no bright region to measure: none (fail, the default), gray-world (take the "
               "mean of every pixel as grey) or white-patch (take the brightest 1 % as white)")
        ->type_name("METHOD");
}

nlohmann::ordered_json balanceOptionsJson(const kest::BalanceOptions& options)
{
    return {{"clip", options.clip}, {"fallback", kest::balanceFallbackName(options.fallback)}};
}

// Empty once a fallback is chosen. At clip 254 both suggestions appear; at 255, the option's upper
// limit, only the fallback one does.
std::string balanceHint(const kest::BalanceOptions& options)
{
    if (options.fallback != kest::BalanceFallback::None)
        return "";
    return "; --fallback gray-world or white-patch balances it all the same" +
           std::string(options.clip < 255 ? ", a higher --clip measures brighter pixels" : "");
}

} // namespace kestimage
