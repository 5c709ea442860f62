// What a subcommand of kestimage is: its name and help, its options, the form
// in which it wants each frame, and the correction it does on one frame. The
// batch runner does the rest (inputs, outputs, jobs, progress, JSON).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "frame/operation.hpp"
#include "input_form.hpp"

namespace kestimage {

// One frame on its way through a correction.
struct Frame {
    cv::Mat image;    // in the subcommand's Input form; corrected in place
    std::string path; // the input file, for messages
    cv::Mat original; // the file's pixels as read (depth, channels): read only
    // A correction that makes its result at the file's own depth (a gain map
    // applied to 16-bit samples) puts it here, in the form of `original`;
    // it is then written instead of `image`.
    cv::Mat fileResult;
    // Notes for the whole run, said once ("16-bit frames ... precision reduced").
    std::vector<std::string> notes;
    // image is a copy of original, sample for sample (kest::OperationFrame's).
    bool imageIsOriginal = false;
};

// What a correction found, for the printed line and the JSON record.
struct Record {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object(); // "gains", "means", ...
    std::string summary;                                              // one line for people, may be empty
    std::vector<std::string> warnings;                                // "done, but ..." in plain words
};

// The result of one correction: done, or failed with the reason in plain
// words ("no bright region found for the white balance").
struct Outcome {
    bool done = true;
    std::string reason;
    static Outcome failed(std::string why)
    {
        return {false, std::move(why)};
    }
};

// Everything the batch runner knows after parsing, for subcommands that
// prepare something once per run (a gain map read from a file).
struct Settings {
    std::vector<std::string> inputs;
    std::string output;
};

struct Subcommand {
    std::string name;
    std::string description; // one line for kestimage --help
    std::string example;     // shown by kestimage NAME --help
    Input input = Input::Colour;
    // The library's description of the correction, whose options become the
    // subcommand's flags; null for subcommands that are not one (calibrate, demo).
    const kest::Operation* operation = nullptr;
    // The operation's options as parsed, and the images prepared for the run
    // (a gain map): owned by the subcommand, filled while parsing and in prepare.
    std::shared_ptr<kest::OptionValues> values = std::make_shared<kest::OptionValues>();
    std::shared_ptr<kest::Resources> resources = std::make_shared<kest::Resources>();
    // Registers the subcommand's options: the operation's own, then any of
    // the tool's (files to read or write beside the frames).
    std::function<void(CLI::App&)> addOptions;
    // Checks the options and prepares what the whole run shares, once,
    // before any frame is read; throws CLI::ValidationError (naming the
    // option) or std::runtime_error on a bad value. May be empty.
    std::function<void(Settings&)> prepare;
    // The correction of one frame, in place. Runs on several threads at once.
    std::function<Outcome(Frame&, Record&)> process;
    // Whether the result has the input's form (grey back to grey, alpha put
    // back, 16 bits restored); false for a result that is a new picture of its
    // own, such as a spectrum, written as it is.
    bool resultLikeInput = true;
    // Why the pages of a multi-page TIFF cannot go through it, in words that
    // follow "and ..." ("--save-gain keeps one map a file"); empty or unset:
    // every page is corrected and the pages written back together.
    std::function<std::string()> pagesRefused;
    // The format of outputs that go to a folder (".png"); empty: the input's.
    std::string outputExtension;
    // A subcommand that is not a batch of frames (demo) runs this instead and
    // returns the exit code.
    std::function<int()> run;
};

// What the tool adds after an operation's run on a frame that was done (a
// gain map saved beside it); may change the record.
using AfterRun = std::function<void(const Frame&, const kest::Report&, Record&)>;

// The subcommand of a library operation: its name (apply_gain as apply-gain),
// help, input form and flags from the description, its defaults the hosts',
// its correction the operation's run followed by `after`.
Subcommand operationSubcommand(const std::string& operation, const std::string& example, AfterRun after = {});

// Every subcommand, in the order of kestimage --help.
std::vector<Subcommand> allSubcommands();

// The subcommands, one line each in subcommands.def.
#define KESTIMAGE_SUBCOMMAND(name) Subcommand name##Subcommand();
#include "subcommands.def"
#undef KESTIMAGE_SUBCOMMAND

} // namespace kestimage
