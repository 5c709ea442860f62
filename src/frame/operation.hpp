// What an operation is to the hosts: its name, the form of the frames it
// takes, its options (type, range or choices, default, one-line help) and the
// call that runs it on a frame with parsed options. The tool builds its flags,
// the Python package its keyword checks and the batches their list of
// operations from these descriptions, so an option is declared once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

namespace kest {

// A value of an option or of a report field: nothing, a flag, a whole number,
// a number, a word, a list or named members (in order).
struct Value;
using Members = std::vector<std::pair<std::string, Value>>;
struct Value {
    std::variant<std::monostate, bool, long long, double, std::string, std::vector<Value>, Members> data;

    Value() = default;
    Value(bool flag) : data(flag) {}
    Value(int whole) : data(static_cast<long long>(whole)) {}
    Value(long long whole) : data(whole) {}
    Value(double number) : data(number) {}
    Value(const char* word) : data(std::string(word)) {}
    Value(std::string word) : data(std::move(word)) {}
    Value(std::vector<Value> list) : data(std::move(list)) {}
    Value(Members members) : data(std::move(members)) {}

    bool isNone() const
    {
        return std::holds_alternative<std::monostate>(data);
    }
    bool isWord() const
    {
        return std::holds_alternative<std::string>(data);
    }
    bool isWhole() const
    {
        return std::holds_alternative<long long>(data);
    }
    bool isNumber() const
    {
        return isWhole() || std::holds_alternative<double>(data);
    }
    // The value as the type says; asserts that it is one.
    bool flag() const;
    long long whole() const;
    double number() const; // a whole number too
    const std::string& word() const;
    const std::vector<Value>& list() const;
    const Members& members() const;

    bool operator==(const Value& other) const
    {
        return data == other.data;
    }
    bool operator!=(const Value& other) const
    {
        return !(*this == other);
    }
};

// The red, green and blue members of a report field ({"red": r, ...}).
Value colourMembers(double red, double green, double blue);

enum class OptionType {
    Flag,    // on or off
    Integer, // a whole number in [low, high], or one of `words`
    Number,  // a number in [low, high] (above low with aboveLow), or one of `words`
    Numbers, // `count` numbers in [low, high], given as "a,b,c" on a command line
    Choice,  // one of `words`
};

struct OptionSpec {
    std::string name; // as the Python keyword: "keep_colour"; the tool's flag is --keep-colour
    OptionType type = OptionType::Flag;
    double low = 0;
    double high = 0;
    bool aboveLow = false;          // Number: the range is open at low (a gain above 0)
    std::vector<std::string> words; // Choice: the choices; Integer, Number: words taken beside numbers
    int count = 0;                  // Numbers: how many
    Value defaultValue;             // the library's own; none: the setting is not applied
    std::string help;               // one line
    std::string valueName;          // what the value is on a command line ("LEVEL"); empty: from the type
    // A Choice given on a command line as one flag per choice (--horizontal,
    // --vertical) instead of --name CHOICE.
    bool flagPerChoice = false;
    bool required = false; // no default: the option must be given
};

// The form in which an operation takes its frames; the hosts convert every
// file to it and the result back to the file's own form.
enum class InputForm {
    Colour, // blue-green-red: grey frames expanded, alpha set aside
    Planes, // grey or blue-green-red, alpha set aside
    Pixels, // 1, 3 or 4 channels as they are
    // (each at one of the operation's depths: see Operation::depths)
    AsRead, // any depth and channel count, as the file holds it
};
const char* inputFormName(InputForm form); // "colour", "planes", "pixels", "as read"

// One frame on its way through an operation.
struct OperationFrame {
    cv::Mat image;    // in the operation's input form; corrected in place
    cv::Mat original; // the file's pixels as read (depth, channels): read only; may be empty
    // An operation that makes its result at the file's own depth (a gain map
    // applied to 16-bit samples) puts it here, in the form of `original`; it
    // is then the result instead of `image`.
    cv::Mat fileResult;
    // Set by a host whose image is a copy of original, sample for sample: the
    // record of what an operation changed then compares with original and
    // makes no copy of its own.
    bool imageIsOriginal = false;
};

// Every option of an operation by name, each checked (see checkOption).
using OptionValues = std::map<std::string, Value>;
// Images that a host prepares once for a whole run ("gain", "dark").
using Resources = std::map<std::string, cv::Mat>;

// What an operation did to one frame, for the host's line and record.
struct Report {
    bool done = true;
    std::string reason;                      // not done: why, in plain words
    std::string summary;                     // one line for people, may be empty
    std::vector<std::string> warnings;       // done, but ... in plain words
    Members fields;                          // "gains", "means", ... in the order a record shows them
    std::map<std::string, cv::Mat> products; // what else it made ("gain": the map it applied)

    static Report failed(std::string why)
    {
        Report report;
        report.done = false;
        report.reason = std::move(why);
        return report;
    }
    void set(const std::string& name, Value value);
};

struct Operation {
    std::string name;    // "apply_gain"; the tool's subcommand is apply-gain
    std::string summary; // one line
    InputForm input = InputForm::Colour;
    std::vector<OptionSpec> options;
    std::vector<std::string> resources; // what run takes from Resources, prepared by the host
    // Whether the result has the input's form (grey back to grey, alpha put
    // back); false for a picture of its own, such as a spectrum.
    bool resultLikeInput = true;
    std::string outputExtension; // the format of its pictures of their own (".png"); empty: the input's
    // The sample depths run takes in its input form, at the frame's own
    // precision (CV_8U, CV_16U, CV_32F); a host brings a frame of another
    // depth to 8 bits for it and the result back. AsRead takes every depth.
    std::vector<int> depths = {CV_8U};
    // The correction of one frame, in place; every option is in `options`.
    // Safe to call from several threads at once.
    std::function<Report(OperationFrame&, const OptionValues&, const Resources&)> run;

    const OptionSpec* option(const std::string& name) const;
    // Whether run takes frames of `depth` as they are.
    bool takesDepth(int depth) const;
};

// Every operation, in the order the hosts list them.
const std::vector<Operation>& operations();
// By name, "apply_gain" or "apply-gain"; null for no such operation.
const Operation* findOperation(const std::string& name);

// Which defaults: the library's own (what the class does), or the hosts'
// (the tool, the package and the batches), which differ where the
// library's constant would harm a picture: a gain cap, padding to fit.
enum class Defaults { Library, Host };
Value defaultOf(const Operation& operation, const OptionSpec& option, Defaults defaults = Defaults::Host);
OptionValues defaultOptions(const Operation& operation, Defaults defaults = Defaults::Host);

// The spelling the code uses of a user's word: "gray" becomes "grey" and
// "color" "colour" wherever they stand in it ("gray-world": "grey-world").
std::string canonicalSpelling(const std::string& word);

// Checks a value for an option and brings it to its canonical form (a whole
// number given for a Number becomes a number, a choice takes its canonical
// spelling). Returns the reason it is refused, naming the option, or nothing.
std::optional<std::string> checkOption(const OptionSpec& option, Value& value);
// Parses an option's command-line text ("235", "mean", "1,1,0.9", "true");
// the reason it is refused, naming the option, or nothing.
std::optional<std::string> parseOption(const OptionSpec& option, const std::string& text, Value& value);
// The option as people write it: "none", "4", "1,1,0.9", "grey".
std::string optionText(const Value& value);
// A range or the choices in words: "0 to 255", "auto, grey or colour".
std::string describeAccepted(const OptionSpec& option);

} // namespace kest
