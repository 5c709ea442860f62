// Profiles read, checked and run: see profile.hpp.
#include "profile.hpp"

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gain_map.hpp"
#include "image_io.hpp"

namespace kestimage {

namespace fs = std::filesystem;

namespace {

// A JSON value as an option's value; what has no such form stays as its text,
// for the refusal to show.
kest::Value valueOf(const nlohmann::json& json)
{
    if (json.is_null())
        return {};
    if (json.is_boolean())
        return json.get<bool>();
    // Asked before is_number, which is also true of integers: 230 stays a whole number, and 230.5
    // falls through to the double below.
    if (json.is_number_integer())
        return json.get<long long>();
    if (json.is_number())
        return json.get<double>();
    if (json.is_string())
        return json.get<std::string>();
    if (json.is_array()) {
        std::vector<kest::Value> items;
        for (const nlohmann::json& item : json)
            items.push_back(valueOf(item));
        return items;
    }
    // Objects end up here, so {"a": 1} becomes the word {"a":1} and goes on to checkOption like
    // any other value.
    return json.dump();
}

// Joins words for a refusal's text. An empty list reads "none", so that a message such as "it
// takes none" is still a sentence.
std::string names(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : ", ") + word;
    return text.empty() ? "none" : text;
}

// Builds one step, or throws at the first thing wrong with it. `where` is the step's place ("step
// 2"), and once the operation is known `at` adds its name ("step 2 (balance)"). Defaults go in
// first, given options over them, and the required ones are checked last, when nothing more can
// fill them.
ProfileStep parseStep(const nlohmann::json& json, const std::string& folder, const std::string& where,
                      const std::string& name)
{
    if (!json.is_object())
        throw IoError(name, where + ": a step is an object with \"operation\" and \"options\"");
    // Unknown members are refused rather than skipped: a misspelt "option" would otherwise run the
    // step with its defaults and say nothing.
    for (const auto& [key, ignored] : json.items())
        if (key != "operation" && key != "options" && key != "resources")
            throw IoError(name, where + ": \"" + key +
                                    "\" is not a member of a step (operation, options, resources)");
    // The JSON is const here, and its operator[] must not be asked for a key that is absent, so
    // contains has to come first.
    if (!json.contains("operation") || !json["operation"].is_string())
        throw IoError(name, where + ": give the operation's name (\"operation\": \"balance\")");
    ProfileStep step;
    const std::string operation = json["operation"].get<std::string>();
    step.operation = kest::findOperation(operation);
    if (!step.operation) {
        std::vector<std::string> known;
        for (const kest::Operation& o : kest::operations())
            known.push_back(o.name);
        throw IoError(name, where + ": no operation '" + operation + "' (one of " + names(known) + ")");
    }
    const std::string at = where + " (" + step.operation->name + ")";
    // Starting from the defaults gives the options left out of the profile a value as well;
    // profileJson looks up every option with at() and counts on that.
    step.options = kest::defaultOptions(*step.operation);
    if (json.contains("options")) {
        if (!json["options"].is_object())
            throw IoError(name, at + ": \"options\" is an object of option names and values");
        for (const auto& [key, given] : json["options"].items()) {
            const kest::OptionSpec* option = step.operation->option(key);
            if (!option) {
                std::vector<std::string> known;
                for (const kest::OptionSpec& o : step.operation->options)
                    known.push_back(o.name);
                throw IoError(name, at + ": no option '" + key + "' (its options: " + names(known) + ")");
            }
            kest::Value value = valueOf(given);
            // checkOption answers with the reason for a refusal, or with nothing when the value is
            // accepted; a value is stored after it has passed.
            if (const std::optional<std::string> refused = kest::checkOption(*option, value))
                throw IoError(name, at + ": " + *refused);
            step.options[key] = value;
        }
    }
    // A required option whose value is still none was either left out or written as null.
    for (const kest::OptionSpec& option : step.operation->options)
        if (option.required && step.options[option.name].isNone())
            throw IoError(name, at + ": give its option " + option.name + " (" +
                                    kest::describeAccepted(option) + ")");
    if (json.contains("resources")) {
        if (!json["resources"].is_object())
            throw IoError(name, at + ": \"resources\" is an object of names and file paths");
        for (const auto& [key, path] : json["resources"].items()) {
            const auto& wanted = step.operation->resources;
            if (std::find(wanted.begin(), wanted.end(), key) == wanted.end())
                throw IoError(name,
                              at + ": takes no resource '" + key + "' (it takes " + names(wanted) + ")");
            if (!path.is_string() || path.get<std::string>().empty())
                throw IoError(name, at + ": resource '" + key + "' is the path of a file");
            // A relative path is put behind the profile's folder: "gain.tiff" in a profile in
            // "runs" is looked for inside "runs". An absolute path stays as written, and with an
            // empty folder a relative one is left to the working directory.
            const fs::path file(path.get<std::string>());
            step.resources[key] =
                (file.is_absolute() || folder.empty() ? file : fs::path(folder) / file).string();
        }
    }
    // Every operation that takes a gain map needs one; the others take theirs optionally.
    for (const std::string& resource : step.operation->resources)
        if (resource == "gain" && !step.resources.count(resource))
            throw IoError(name, at + ": give its gain map (\"resources\": {\"gain\": \"gain.tiff\"})");
    return step;
}

} // namespace

nlohmann::ordered_json toJson(const kest::Value& value)
{
    if (value.isNone())
        return nullptr;
    if (std::holds_alternative<bool>(value.data))
        return value.flag();
    if (value.isWhole())
        return value.whole();
    if (value.isNumber())
        return value.number();
    if (value.isWord())
        return value.word();
    if (std::holds_alternative<std::vector<kest::Value>>(value.data)) {
        // Made an array explicitly, since a default JSON value is null: an empty list is written
        // as [] and not as null. The object further down is made the same way for {}.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const kest::Value& item : value.list())
            list.push_back(toJson(item));
        return list;
    }
    nlohmann::ordered_json members = nlohmann::ordered_json::object();
    for (const auto& [name, member] : value.members())
        members[name] = toJson(member);
    return members;
}

// The version is judged before the unknown members, so a profile of a later format that brings new
// members is refused as newer, not for a member that this format lacks. The first fault throws,
// and no partly read profile comes back.
Profile parseProfile(const std::string& text, const std::string& folder, const std::string& name)
{
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw IoError(name, std::string("not a JSON profile (") + e.what() + ")");
    }
    if (!json.is_object() || !json.contains("steps"))
        throw IoError(name, "not a profile: a JSON object with \"steps\", a list of operations and options");
    // The version may be left out, and the profile is then read as the present layout. Where
    // given, 0, 1.5 and "1" are all refused.
    if (json.contains("kestimage_profile")) {
        const nlohmann::json& version = json["kestimage_profile"];
        if (!version.is_number_integer() || version.get<long long>() < 1)
            throw IoError(name, "\"kestimage_profile\" is the format's version, a whole number from 1");
        if (version.get<long long>() > kProfileFormatVersion)
            throw IoError(name, "a profile of format " + version.dump() +
                                    ", newer than this version reads (" +
                                    std::to_string(kProfileFormatVersion) + ")");
    }
    for (const auto& [key, ignored] : json.items())
        if (key != "kestimage_profile" && key != "steps")
            throw IoError(name, "\"" + key + "\" is not a member of a profile (kestimage_profile, steps)");
    const nlohmann::json& steps = json["steps"];
    if (!steps.is_array() || steps.empty())
        throw IoError(name, "\"steps\" is a list of at least one step");
    Profile profile;
    // Steps are counted from 1 in messages, so steps[0] is "step 1".
    for (size_t i = 0; i < steps.size(); ++i)
        profile.steps.push_back(parseStep(steps[i], folder, "step " + std::to_string(i + 1), name));
    return profile;
}

Profile readProfile(const std::string& path)
{
    // With an error code, is_directory does not throw for a path that cannot be examined; the
    // opening below then reports it. Folders are asked about first because some systems let a
    // stream open one and fail only on reading.
    std::error_code error;
    if (fs::is_directory(path, error))
        throw IoError(path, "a folder, not a profile");
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw IoError(path, "cannot be read (no such file, or no permission)");
    // A profile is a few lines; anything much larger is no profile.
    constexpr std::streamsize limit = 1 << 20;
    // One byte more than the limit is asked for, to tell a file of exactly 1048576 bytes, which is
    // accepted, from a larger one, where gcount is 1048577.
    std::string text(size_t(limit) + 1, '\0');
    file.read(text.data(), limit + 1);
    if (file.gcount() > limit)
        throw IoError(path, "larger than 1 MB: not a profile");
    // A file shorter than the buffer leaves the stream in a failed state, which is expected here;
    // gcount says how much was read. The cut removes the trailing zero bytes, which the JSON
    // parser would refuse.
    text.resize(size_t(file.gcount()));
    return parseProfile(text, fs::path(path).parent_path().string(), path);
}

nlohmann::ordered_json profileJson(const Profile& profile)
{
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const ProfileStep& step : profile.steps) {
        // A braced list of pairs that each begin with a string becomes a JSON object, here with
        // the one member "operation".
        nlohmann::ordered_json entry = {{"operation", step.operation->name}};
        nlohmann::ordered_json options = nlohmann::ordered_json::object();
        for (const kest::OptionSpec& option : step.operation->options)
            options[option.name] = toJson(step.options.at(option.name));
        entry["options"] = options;
        // The paths are those parseStep resolved, with the profile's folder already in front of
        // relative ones.
        if (!step.resources.empty())
            entry["resources"] = step.resources;
        steps.push_back(entry);
    }
    return {{"kestimage_profile", kProfileFormatVersion}, {"steps", steps}};
}

// Gives one entry per step, in step order, and an empty one for a step without resources, because
// runProfile pairs steps and resources by index. Nothing here depends on a frame, so one loading
// serves many frames.
std::vector<kest::Resources> loadProfileResources(const Profile& profile)
{
    std::vector<kest::Resources> all;
    for (const ProfileStep& step : profile.steps) {
        kest::Resources resources;
        for (const auto& [name, path] : step.resources) {
            if (name == "gain") {
                resources[name] = loadGainMap(path).gain;
                continue;
            }
            try {
                resources[name] = splitColour(readImage(path)).colour;
            } catch (const IoError&) {
                // An IoError passes unchanged. Handlers are tried in order, so this one stands
                // before the general one, which adds the path to errors that are not IoErrors.
                throw;
            } catch (const std::runtime_error& e) {
                throw IoError(path, e.what());
            }
        }
        all.push_back(resources);
    }
    return all;
}

cv::Mat runProfile(const Profile& profile, const std::vector<kest::Resources>& resources,
                   const cv::Mat& pixels, const std::string& name, std::vector<StepReport>& reports)
{
    // Resources must come from loadProfileResources for this same profile; a different count
    // throws before any step runs.
    CV_Assert(resources.size() == profile.steps.size());
    cv::Mat current = workingDepth(pixels);
    for (size_t i = 0; i < profile.steps.size(); ++i) {
        const kest::Operation& operation = *profile.steps[i].operation;
        Converted converted = convertForCorrection(current, operation, name);
        // The operation gets the converted image to work on and the step's input as it stood
        // before conversion. It may fill the third, empty image with a result of its own.
        kest::OperationFrame frame{converted.image, current, cv::Mat()};
        // Added before the done check, so that a failed step's report is there for the caller.
        // Reports are appended to whatever the vector already holds.
        reports.push_back({&operation, operation.run(frame, profile.steps[i].options, resources[i]), ""});
        // A fileResult does not pass through the scaled image, so no loss of precision is noted
        // for it.
        if (converted.scaled && frame.fileResult.empty()) {
            std::string shown = operation.name;
            // The note shows the operation with hyphens: apply_gain becomes apply-gain.
            std::replace(shown.begin(), shown.end(), '_', '-');
            reports.back().precisionNote = precisionNote(converted, shown);
        }
        if (!reports.back().report.done)
            return cv::Mat();
        // The next step's input is the operation's own fileResult if it made one. Otherwise a
        // result of the input's kind is put back from the converted form, and any other result
        // goes on as the operation left it.
        current = !frame.fileResult.empty()   ? frame.fileResult
                  : operation.resultLikeInput ? restoreFromCorrection(converted, frame.image)
                                              : frame.image;
    }
    return current;
}

} // namespace kestimage
