// What a subcommand of kestimage is: its name and help, its options, the form
// in which it wants each frame, and the correction it does on one frame. The
// batch runner does the rest (inputs, outputs, jobs, progress, JSON).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "KestImage.h"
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
    // Registers the subcommand's own options; their values live in the
    // subcommand's file and are only read while frames are processed.
    std::function<void(CLI::App&)> addOptions;
    // Checks the options and prepares what the whole run shares, once,
    // before any frame is read; throws CLI::ValidationError (naming the
    // option) or std::runtime_error on a bad value. May be empty.
    std::function<void(Settings&)> prepare;
    // The correction of one frame, in place. The object is this worker's own,
    // reset before every frame. Runs on several threads at once.
    std::function<Outcome(Frame&, CKestImage&, Record&)> process;
    // Whether the result has the input's form (grey back to grey, alpha put
    // back, 16 bits restored); false for a result that is a new picture of its
    // own, such as a spectrum, written as it is.
    bool resultLikeInput = true;
    // The format of outputs that go to a folder (".png"); empty: the input's.
    std::string outputExtension;
    // A subcommand that is not a batch of frames (demo) runs this instead and
    // returns the exit code.
    std::function<int()> run;
};

// Every subcommand, in the order of kestimage --help.
std::vector<Subcommand> allSubcommands();

// The subcommands, one line each in subcommands.def.
#define KESTIMAGE_SUBCOMMAND(name) Subcommand name##Subcommand();
#include "subcommands.def"
#undef KESTIMAGE_SUBCOMMAND

} // namespace kestimage
