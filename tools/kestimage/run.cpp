// run: a profile's chain of corrections on every frame (kestimage run
// --profile FILE IN... -o OUT), each step run and restored as its own
// subcommand would, through the batch runner.
#include <filesystem>

#include "batch.hpp"
#include "image_io.hpp"
#include "operation_options.hpp"
#include "profile.hpp"
#include "subcommand.hpp"

namespace kestimage {

namespace {

// What the run's callbacks share: parsing fills path, prepare fills profile and resources, and
// process then reads all three from several threads, so nothing may change them once frames are
// running.
struct Chain {
    std::string path;
    Profile profile;
    std::vector<kest::Resources> resources;
};

// For messages and the summary; the JSON record keeps the operation's name with its underscores.
std::string dashed(std::string name)
{
    for (char& c : name)
        if (c == '_')
            c = '-';
    return name;
}

} // namespace

Subcommand runSubcommand()
{
    const auto chain = std::make_shared<Chain>();
    Subcommand s;
    s.name = "run";
    s.description =
        "Runs a profile (a JSON list of corrections and their options, as kestimage view saves it) "
        "on every frame, step after step";
    s.example = "kestimage run --profile profile.json frames/ -o corrected/";
    // The steps convert the pixels themselves, so process starts from frame.original and never
    // touches frame.image.
    s.input = Input::AsRead;
    s.addOptions = [chain](CLI::App& app) {
        app.add_option("--profile", chain->path,
                       "The profile: {\"steps\": [{\"operation\": \"balance\", \"options\": {...}}, ...]}")
            ->required();
        app.footer(
            "Each step takes the previous one's result as a file of its own would be: converted to the "
            "step's form and put back (grey, alpha, depth) after it.");
    };
    s.prepare = [chain](Settings& settings) {
        try {
            chain->profile = readProfile(chain->path);
        } catch (const IoError& e) {
            // Names the option at fault; other exceptions pass through unchanged.
            throw CLI::ValidationError("--profile", e.what());
        }
        // Compares the output with every file of every step before anything is loaded or written.
        // An empty output has nothing to compare.
        for (const ProfileStep& step : chain->profile.steps)
            for (const auto& [name, file] : step.resources)
                if (!settings.output.empty() && samePath(file, settings.output))
                    throw CLI::ValidationError("-o", "refused: " + settings.output + " would overwrite " +
                                                         file + ", which the profile reads");
        // Loaded once for the run, and used again for each frame.
        chain->resources = loadProfileResources(chain->profile);
    };
    s.process = [chain](Frame& frame, Record& record) -> Outcome {
        std::vector<StepReport> reports;
        // Fills reports, which the loop below matches by index with the profile's steps.
        const cv::Mat result =
            runProfile(chain->profile, chain->resources, frame.original, frame.path, reports);
        nlohmann::ordered_json steps = nlohmann::ordered_json::array();
        std::string summary;
        for (size_t i = 0; i < reports.size(); ++i) {
            const kest::Operation& operation = *reports[i].operation;
            const kest::Report& report = reports[i].report;
            // People count from one: reports[0] of a balance step is "step 1 (balance)".
            const std::string step = "step " + std::to_string(i + 1) + " (" + dashed(operation.name) + ")";
            // One failed step fails the whole frame: fileResult stays unset, so no result of the
            // earlier steps is handed on.
            if (!report.done)
                return Outcome::failed(step + ": " + report.reason);
            nlohmann::ordered_json entry = {{"operation", operation.name}};
            for (const auto& [field, value] : report.fields)
                if (field != "options")
                    entry[field] = toJson(value);
            // The values come from the profile's step, since this subcommand has no operation and
            // leaves its own values empty.
            if (!operation.options.empty())
                entry["options"] = optionsJson(operation, chain->profile.steps[i].options, report);
            steps.push_back(entry);
            // Steps without a summary are skipped, so no stray separator appears: two that have
            // one read "balance: ...; flat-field: ...".
            if (!report.summary.empty())
                summary += (summary.empty() ? "" : "; ") + dashed(operation.name) + ": " + report.summary;
            for (const std::string& warning : report.warnings)
                record.warnings.push_back(step + ": " + warning);
            // The field appears only when a step reduced precision; its absence means no step
            // noted it.
            if (!reports[i].precisionNote.empty()) {
                frame.notes.push_back(reports[i].precisionNote);
                record.fields["precision_reduced"] = true;
            }
        }
        record.fields["profile"] = chain->path;
        record.fields["steps"] = steps;
        record.summary = summary;
        // Written in place of frame.image, which still holds the uncorrected input.
        frame.fileResult = result;
        return {};
    };
    return s;
}

} // namespace kestimage
