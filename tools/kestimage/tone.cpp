// tone: the library's tone tables built from the options and applied.
#include "subcommand.hpp"

namespace kestimage {

Subcommand toneSubcommand()
{
    Subcommand s = operationSubcommand(
        "tone", "kestimage tone dull.jpg -o bright.jpg --gamma 1.2 --saturation 1.3 --gains 1,1,0.9");
    // Copied before s.addOptions is replaced, because the new function has to call the old one to
    // register the operation's flags.
    const auto addFlags = s.addOptions;
    s.addOptions = [addFlags](CLI::App& app) {
        addFlags(app);
        app.footer("Applied in this order: gains, gamma, contrast, saturation.");
    };
    const std::shared_ptr<kest::OptionValues> values = s.values;
    s.prepare = [values](Settings&) {
        // One value that is set is enough. This runs after parsing, so options taken from
        // --profile count as well as flags.
        for (const auto& entry : *values)
            if (!entry.second.isNone())
                return;
        throw CLI::ValidationError(
            "tone", "nothing to do: give --gamma, --contrast, --contrast-table, --saturation or --gains");
    };
    return s;
}

} // namespace kestimage
