// Profiles: a chain of corrections chosen once (on the viewer's page, or by
// hand) and run on many frames. A profile is a JSON file
//
//   {"kestimage_profile": 1,
//    "steps": [{"operation": "balance", "options": {"clip": 230}},
//              {"operation": "apply_gain", "resources": {"gain": "gain.tiff"}},
//              {"operation": "smooth"}]}
//
// whose options are named as the operations' descriptions name them, and
// whose resources (a gain map, a dark frame) are files, relative to the
// profile's folder. Read and checked here for the tool and the Python module
// alike, and run here, step by step, as single subcommands would run them.
#pragma once
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "frame/operation.hpp"

namespace kestimage {

// The version of the layout; profiles of a later one are refused.
constexpr int kProfileFormatVersion = 1;

struct ProfileStep {
    const kest::Operation* operation = nullptr;
    kest::OptionValues options;                   // every option, checked, the hosts' defaults for the rest
    std::map<std::string, std::string> resources; // by the operation's name for it, paths resolved
};

struct Profile {
    std::vector<ProfileStep> steps;
};

// The profile of a JSON text; relative resource paths are taken from `folder`.
// Throws IoError naming `name` (the file) and the step and option refused.
Profile parseProfile(const std::string& text, const std::string& folder, const std::string& name);
// parseProfile of a file, its resources relative to the file's folder.
Profile readProfile(const std::string& path);

// The profile as JSON, every option written out (resources as their paths).
nlohmann::ordered_json profileJson(const Profile& profile);

// The images of every step's resources, read as apply-gain reads them: the
// gain map checked against its sidecar, the dark frame's colour channels.
// Throws IoError naming the file.
std::vector<kest::Resources> loadProfileResources(const Profile& profile);

// What one step reported, beside the step.
struct StepReport {
    const kest::Operation* operation = nullptr;
    kest::Report report;
    // The step's note where it lost precision (a 16-bit frame through an
    // 8-bit-only correction); empty where the frame kept its depth.
    std::string precisionNote;
};

// The frame (as read from its file) through every step: each converted to the
// step's input form, run, and put back into the file's form, as one
// subcommand after another would do with files between them. Returns the
// result in the file's form; stops at the first step not done (the reports
// then end with it, and the result is empty).
cv::Mat runProfile(const Profile& profile, const std::vector<kest::Resources>& resources,
                   const cv::Mat& pixels, const std::string& name, std::vector<StepReport>& reports);

// A value of an option or a record as JSON: none as null, lists as arrays,
// members as objects in their order.
nlohmann::ordered_json toJson(const kest::Value& value);

} // namespace kestimage
