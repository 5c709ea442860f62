// Values, option checks and option parsing shared by every operation's
// description.
#include "frame/operation.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace kest {

// Turns option text into typed values and holds them to each option's description. parseOption
// makes a first reading of the text, then checkOption decides, rewriting the value in place to its
// stored form. Both return nothing on acceptance and a message on refusal, which describeAccepted
// and optionText word. The accessors assert the type held, so callers test it first.
bool Value::flag() const
{
    CV_Assert(std::holds_alternative<bool>(data));
    return std::get<bool>(data);
}

long long Value::whole() const
{
    CV_Assert(isWhole());
    return std::get<long long>(data);
}

double Value::number() const
{
    CV_Assert(isNumber());
    // A whole number counts as a number too, so callers that want a double need not ask which of
    // the two is stored.
    return isWhole() ? double(std::get<long long>(data)) : std::get<double>(data);
}

const std::string& Value::word() const
{
    CV_Assert(isWord());
    return std::get<std::string>(data);
}

const std::vector<Value>& Value::list() const
{
    CV_Assert(std::holds_alternative<std::vector<Value>>(data));
    return std::get<std::vector<Value>>(data);
}

const Members& Value::members() const
{
    CV_Assert(std::holds_alternative<Members>(data));
    return std::get<Members>(data);
}

Value colourMembers(double red, double green, double blue)
{
    return Members{{"red", red}, {"green", green}, {"blue", blue}};
}

const char* inputFormName(InputForm form)
{
    switch (form) {
    case InputForm::Planes: return "planes";
    case InputForm::Pixels: return "pixels";
    case InputForm::AsRead: return "as read";
    case InputForm::Colour: break;
    }
    // Colour leaves the switch to end here, so the function returns a name whatever value it is
    // given.
    return "colour";
}

void Report::set(const std::string& name, Value value)
{
    // A name set again keeps its first position and takes the new value, so no name is added twice
    // through here.
    for (auto& field : fields)
        if (field.first == name) {
            field.second = std::move(value);
            return;
        }
    fields.emplace_back(name, std::move(value));
}

bool Operation::takesDepth(int depth) const
{
    // An operation that takes frames as read accepts any depth, whatever its depths list holds.
    return input == InputForm::AsRead || std::find(depths.begin(), depths.end(), depth) != depths.end();
}

// The pointer leads into this operation's own options, so it holds only while they stay in place;
// null when the name is unknown.
const OptionSpec* Operation::option(const std::string& name) const
{
    for (const OptionSpec& spec : options)
        if (spec.name == name)
            return &spec;
    return nullptr;
}

// Hyphens in the request match underscores in the registered name: "two-point" finds "two_point".
// Case still counts.
const Operation* findOperation(const std::string& name)
{
    std::string wanted = name;
    for (char& c : wanted)
        if (c == '-')
            c = '_';
    for (const Operation& operation : operations())
        if (operation.name == wanted)
            return &operation;
    return nullptr;
}

OptionValues defaultOptions(const Operation& operation, Defaults defaults)
{
    OptionValues values;
    // Each option gets an entry, even when its default is nothing, so a lookup by name with at()
    // succeeds.
    for (const OptionSpec& option : operation.options)
        values[option.name] = defaultOf(operation, option, defaults);
    return values;
}

std::string canonicalSpelling(const std::string& word)
{
    std::string text = word;
    for (const auto& [from, to] :
         {std::pair<const char*, const char*>{"gray", "grey"}, {"color", "colour"}}) {
        const std::string a = from;
        // Searching on from at + 1 ends because neither replacement contains the spelling it
        // replaces: "colors" becomes "colours", and "colour" is left alone.
        for (size_t at = text.find(a); at != std::string::npos; at = text.find(a, at + 1))
            text.replace(at, a.size(), to);
    }
    return text;
}

namespace {

std::string numberText(double number)
{
    std::ostringstream text;
    // The stream's default of 6 digits would show 1234567 as 1.23457e+06; 17 would show 0.1 as
    // 0.10000000000000001.
    text.precision(15);
    text << number;
    return text.str();
}

std::string wordsText(const std::vector<std::string>& words)
{
    std::string text;
    // Three words a, b, c read "a, b or c"; a single word stands alone.
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return text;
}

std::string rangeText(const OptionSpec& option)
{
    // With no upper limit only the lower one is named: "above 0". Otherwise the text reads "above
    // 0 up to 1" or, with the low end included, "0 to 1".
    if (option.aboveLow && std::isinf(option.high))
        return "above " + numberText(option.low);
    return (option.aboveLow ? "above " + numberText(option.low) + " up" : numberText(option.low)) + " to " +
           numberText(option.high);
}

bool inRange(const OptionSpec& option, double number)
{
    // The finite test keeps out infinity even where high is infinite, and NaN with it.
    return std::isfinite(number) && (option.aboveLow ? number > option.low : number >= option.low) &&
           number <= option.high;
}

std::optional<std::string> refused(const OptionSpec& option, const Value& value)
{
    return option.name + " must be " + describeAccepted(option) + ", not " + optionText(value);
}

// A word of the option's list, in its canonical spelling; false when it is none of them.
bool takeWord(const OptionSpec& option, Value& value)
{
    // Only the given word is respelled, so the option's own list must already use the canonical
    // spelling to match.
    const std::string word = canonicalSpelling(value.word());
    for (const std::string& accepted : option.words)
        if (word == accepted) {
            value = accepted;
            return true;
        }
    return false;
}

} // namespace

std::string describeAccepted(const OptionSpec& option)
{
    std::vector<std::string> words = option.words;
    switch (option.type) {
    case OptionType::Flag: return "true or false";
    case OptionType::Choice: return "one of " + wordsText(words);
    case OptionType::Numbers:
        return std::to_string(option.count) + " numbers from " + numberText(option.low) + " to " +
               numberText(option.high);
    case OptionType::Integer:
        // The range goes in front of the option's words, so that both join into one phrase such as
        // "a whole number from 1 to 9 or auto".
        words.insert(words.begin(), "a whole number from " + rangeText(option));
        return wordsText(words);
    case OptionType::Number:
        words.insert(words.begin(), "a number " + (option.aboveLow && std::isinf(option.high)
                                                       ? rangeText(option)
                                                       : "from " + rangeText(option)));
        return wordsText(words);
    }
    return "";
}

std::string optionText(const Value& value)
{
    if (value.isNone())
        return "none";
    if (std::holds_alternative<bool>(value.data))
        return value.flag() ? "true" : "false";
    if (value.isWhole())
        return std::to_string(value.whole());
    if (value.isNumber())
        return numberText(value.number());
    if (value.isWord())
        return "'" + value.word() + "'";
    if (std::holds_alternative<std::vector<Value>>(value.data)) {
        std::string text;
        for (const Value& item : value.list())
            text += (text.empty() ? "" : ",") + optionText(item);
        return text;
    }
    return "{...}";
}

// The value changes only on acceptance; a refusal leaves it as given, so the message can quote it.
std::optional<std::string> checkOption(const OptionSpec& option, Value& value)
{
    if (value.isNone()) {
        // Nothing given for an option that has a word for nothing ("none").
        for (const std::string& word : option.words)
            if (word == "none") {
                value = word;
                return std::nullopt;
            }
        // Without a "none" word, nothing is accepted only where it is also the default and the
        // option is not required.
        return option.defaultValue.isNone() && !option.required ? std::nullopt : refused(option, value);
    }
    switch (option.type) {
    case OptionType::Flag:
        if (std::holds_alternative<bool>(value.data))
            return std::nullopt;
        return refused(option, value);
    case OptionType::Choice:
        if (value.isWord() && takeWord(option, value))
            return std::nullopt;
        return refused(option, value);
    case OptionType::Integer:
    case OptionType::Number:
        // Words are settled before the range test, since number() asserts on them.
        if (value.isWord())
            return takeWord(option, value) ? std::nullopt : refused(option, value);
        if (!value.isNumber() || !inRange(option, value.number()))
            return refused(option, value);
        if (option.type == OptionType::Integer) {
            // 3.0 held as a double is refused here, even though it is in range and has no
            // fraction.
            if (!value.isWhole())
                return refused(option, value);
        } else {
            // A whole 3 is stored as the double 3.0, so an accepted Number option holds either a
            // double or one of its words.
            value = value.number();
        }
        return std::nullopt;
    case OptionType::Numbers: {
        if (!std::holds_alternative<std::vector<Value>>(value.data) ||
            int(value.list().size()) != option.count)
            return refused(option, value);
        // The doubles gather in a separate list, so a bad item halfway through leaves the original
        // for the message.
        std::vector<Value> numbers;
        for (const Value& item : value.list()) {
            if (!item.isNumber() || !inRange(option, item.number()))
                return refused(option, value);
            numbers.emplace_back(item.number());
        }
        value = std::move(numbers);
        return std::nullopt;
    }
    }
    return refused(option, value);
}

namespace {

// A number written out in full, or nothing.
std::optional<double> parseNumber(const std::string& text)
{
    // strtod skips leading spaces, so they are refused beforehand. Empty text would also pass the
    // end test below and read as 0.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    // Text left over, as in "5px", or a value out of double's range, as in "1e999", means this is
    // not a number.
    if (end != text.c_str() + text.size() || errno == ERANGE)
        return std::nullopt;
    return number;
}

Value parseScalar(const std::string& text)
{
    const std::optional<double> number = parseNumber(text);
    if (!number)
        return text;
    // A point or exponent marks a double, so "1e3" is not whole; the n catches "nan" and "inf",
    // which strtod also reads. Below 9.0e15, under 2^53, a double holds every integer exactly, so
    // the cast loses nothing.
    const bool whole = text.find_first_of(".eEnN") == std::string::npos && std::abs(*number) < 9.0e15;
    return whole ? Value(static_cast<long long>(*number)) : Value(*number);
}

} // namespace

std::optional<std::string> parseOption(const OptionSpec& option, const std::string& text, Value& value)
{
    switch (option.type) {
    case OptionType::Flag: {
        std::string lower = text;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // Unknown text stays a word, which checkOption then refuses and quotes as typed.
        if (lower == "true" || lower == "1" || lower == "yes" || lower == "on")
            value = true;
        else if (lower == "false" || lower == "0" || lower == "no" || lower == "off")
            value = false;
        else
            value = text;
        break;
    }
    case OptionType::Choice: value = text; break;
    case OptionType::Integer:
    case OptionType::Number:
        value = parseScalar(text);
        // "none" becomes nothing only where nothing is the default; elsewhere it stays a word and
        // must be in the option's list.
        if (value.isWord() && text == "none" && option.defaultValue.isNone())
            value = Value();
        break;
    case OptionType::Numbers: {
        std::vector<Value> items;
        std::string::size_type start = 0;
        while (true) {
            const std::string::size_type comma = text.find(',', start);
            // At the last item comma is npos, and substr cuts the oversized length to the end of
            // the text. "1,,2" yields an empty word in the middle and "1, 2" the word " 2", both
            // of which checkOption refuses.
            items.push_back(parseScalar(text.substr(start, comma - start)));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        value = std::move(items);
        break;
    }
    }
    return checkOption(option, value);
}

} // namespace kest
