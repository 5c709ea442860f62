// The tool's flags and records made from the library's operation descriptions.
#include "operation_options.hpp"

#include <cctype>

#include "profile.hpp"
#include "subcommand.hpp"

namespace kestimage {

namespace {

// Turns the library's underscores into the dashes a command line uses; name arrives by value, so
// the caller's string, which also keys the options map, keeps its underscores.
std::string dashed(std::string name)
{
    for (char& c : name)
        if (c == '_')
            c = '-';
    return name;
}

// --keep-colour,--keep-color: both spellings taken, the first documented.
std::string withAmericanSpelling(const std::string& flag)
{
    // Only the first "colour" is respelled: in "--keep-colour" it is found at 7, which gives
    // "--keep-colour,--keep-color". The comma makes CLI11 take both as names of one option.
    const size_t at = flag.find("colour");
    if (at == std::string::npos)
        return flag;
    return flag + "," + std::string(flag).replace(at, 6, "color");
}

// The placeholder shown after a flag in the help: the description's own word if it has one, else
// one chosen by type.
std::string valueName(const kest::OptionSpec& option)
{
    if (!option.valueName.empty())
        return option.valueName;
    switch (option.type) {
    case kest::OptionType::Integer: return "INT";
    case kest::OptionType::Number: return "NUMBER";
    case kest::OptionType::Numbers: return "A,B,C";
    case kest::OptionType::Choice: return "CHOICE";
    // A flag takes no value, so it falls through to the empty string.
    case kest::OptionType::Flag: break;
    }
    return "";
}

// Lets a help sentence follow "Turn off what is on by default: ". The cast is needed because
// std::tolower is undefined for a negative char.
std::string lowerFirst(std::string text)
{
    if (!text.empty())
        text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

} // namespace

std::string flagName(const kest::Operation& operation, const kest::OptionSpec& option)
{
    // The same test decides in addOperationFlags what giving the flag stores; the two must agree,
    // or a "--no-" flag would switch its option on.
    const bool onByDefault = kest::defaultOf(operation, option) == kest::Value(true);
    return "--" + std::string(onByDefault ? "no-" : "") + dashed(option.name);
}

// The callbacks keep a plain pointer to the operation, so it must outlive the parsing of app. They
// share the map that values points to, which is first reset to the defaults here.
void addOperationFlags(CLI::App& app, const kest::Operation& operation,
                       const std::shared_ptr<kest::OptionValues>& values)
{
    *values = kest::defaultOptions(operation);
    // Registered first, so that its options are set before those of the
    // flags given beside it, which change them.
    const kest::Operation* described = &operation;
    app.add_option_function<std::string>(
           "--profile",
           [values, described](const std::string& path) {
               Profile profile;
               try {
                   profile = readProfile(path);
               } catch (const std::runtime_error& e) {
                   // Rethrown as a CLI11 parse error, so that main reports a bad profile as a
                   // usage error with exit code 2, not as a failed run with 1.
                   throw CLI::ValidationError("--profile", e.what());
               }
               const ProfileStep& step = profile.steps.front();
               // Operations are compared by address, not by name, so the profile's step has to
               // point at the very description these flags were made from.
               if (profile.steps.size() != 1 || step.operation != described || !step.resources.empty())
                   throw CLI::ValidationError("--profile",
                                              path + ": not a profile of one " + described->name +
                                                  " step without files; run it with kestimage run "
                                                  "--profile " +
                                                  path);
               *values = step.options;
           },
           "Takes the options of a profile of this one correction (JSON, as kestimage view saves it); the "
           "flags "
           "given beside it change them")
        ->type_name("FILE");
    for (const kest::OptionSpec& option : operation.options) {
        const std::string name = option.name;
        const kest::Value fallback = kest::defaultOf(operation, option);
        if (option.type == kest::OptionType::Flag) {
            const bool onByDefault = fallback == kest::Value(true);
            // The callback runs only when the flag is given and stores the opposite of the
            // default: an option that is on gets false from its "--no-" form, one that is off gets
            // true.
            app.add_flag_callback(
                withAmericanSpelling(flagName(operation, option)),
                [values, name, onByDefault] { (*values)[name] = !onByDefault; },
                onByDefault ? "Turn off what is on by default: " + lowerFirst(option.help) : option.help);
            continue;
        }
        // A choice spread over several flags: each word has its own, and all store their word
        // under the one option name.
        if (option.flagPerChoice) {
            CLI::Option_group* group = app.add_option_group(name, "One of");
            for (const std::string& choice : option.words)
                group->add_flag_callback(
                    "--" + dashed(choice), [values, name, choice] { (*values)[name] = choice; }, option.help);
            // One at most; that one is given, here or in a profile, is
            // checked once the command line is read.
            group->require_option(0, 1);
            continue;
        }
        const std::string flag = "--" + dashed(option.name);
        std::string help = option.help;
        // An option without a default has none to show, so its help stays as described.
        if (!fallback.isNone())
            help += " (default " + (fallback.isWord() ? fallback.word() : kest::optionText(fallback)) + ")";
        app.add_option_function<std::string>(
               withAmericanSpelling(flag),
               [values, option, flag](const std::string& text) {
                   // Parsed into a local first, so refused text throws before the shared map is
                   // touched.
                   kest::Value value;
                   if (const std::optional<std::string> refused = kest::parseOption(option, text, value))
                       throw CLI::ValidationError(flag, *refused);
                   (*values)[option.name] = value;
               },
               help)
            ->type_name(valueName(option));
    }
    app.parse_complete_callback([values, described] {
        for (const kest::OptionSpec& option : described->options) {
            // Checked on the final value rather than on which flags were typed, so a required
            // option filled by a profile passes.
            if (!option.required || !(*values)[option.name].isNone())
                continue;
            std::string flags;
            // Joins the alternatives for the message: words a and b become "--a or --b".
            for (const std::string& choice : option.words)
                flags += (flags.empty() ? "--" : " or --") + dashed(choice);
            throw CLI::RequiredError(option.flagPerChoice
                                         ? flags + " (or a --profile that gives " + option.name + ")"
                                         : "--" + dashed(option.name));
        }
    });
}

nlohmann::ordered_json optionsJson(const kest::Operation& operation, const kest::OptionValues& values,
                                   const kest::Report& report)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const kest::OptionSpec& option : operation.options)
        json[option.name] = toJson(values.at(option.name));
    // Merged after the parsed values, so a reported entry replaces the one of the same name and
    // the others stay.
    for (const auto& [name, field] : report.fields)
        if (name == "options")
            json.update(toJson(field));
    return json;
}

Subcommand operationSubcommand(const std::string& name, const std::string& example, AfterRun after)
{
    // Looked up by the library's spelling, with underscores; an unknown name fails the assertion
    // below while the list of subcommands is being built.
    const kest::Operation* operation = kest::findOperation(name);
    CV_Assert(operation != nullptr);
    Subcommand s;
    s.operation = operation;
    s.name = name;
    for (char& c : s.name)
        if (c == '_')
            c = '-';
    s.description = operation->summary;
    s.example = example;
    s.input = operation->input;
    s.resultLikeInput = operation->resultLikeInput;
    s.outputExtension = operation->outputExtension;
    *s.values = kest::defaultOptions(*operation);
    // The lambdas hold the same map and resources as the Subcommand, and so do its copies. What
    // parsing writes is therefore what process reads; change the contents, not the pointers, or
    // the two part ways.
    const std::shared_ptr<kest::OptionValues> values = s.values;
    const std::shared_ptr<kest::Resources> resources = s.resources;
    s.addOptions = [operation, values](CLI::App& app) { addOperationFlags(app, *operation, values); };
    s.process = [operation, values, resources, after](Frame& frame, Record& record) -> Outcome {
        kest::OperationFrame run{frame.image, frame.original, cv::Mat(), frame.imageIsOriginal};
        const kest::Report report = operation->run(run, *values, *resources);
        // A failed run returns before the frame's result and the record are filled in, and after
        // is not called.
        if (!report.done)
            return Outcome::failed(report.reason);
        // run holds its own cv::Mat headers, so an image the operation reallocated reaches the
        // frame only by this assignment.
        frame.image = run.image;
        frame.fileResult = run.fileResult;
        // "options" is held back here because optionsJson merges it with the parsed values below.
        for (const auto& [field, value] : report.fields)
            if (field != "options")
                record.fields[field] = toJson(value);
        if (!operation->options.empty())
            record.fields["options"] = optionsJson(*operation, *values, report);
        record.summary = report.summary;
        record.warnings = report.warnings;
        // Called last, so that it sees the finished frame and can still change the complete
        // record; it is empty when the subcommand adds nothing.
        if (after)
            after(frame, report, record);
        return {};
    };
    return s;
}

} // namespace kestimage
