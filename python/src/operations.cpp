// Bindings of the operation descriptions: the operations with their options
// as Python data, option checks that name the option, and an operation's run
// on one frame, as the tool runs it.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "arrays.hpp"
#include "bindings.hpp"
#include "frame/operation.hpp"

namespace kestpy {

namespace {

// The switch has no default, so a compiler can warn about a new enumerator. Until it gets a case,
// such a type would be reported as "flag", the name returned after the switch.
const char* typeName(kest::OptionType type)
{
    switch (type) {
    case kest::OptionType::Integer: return "integer";
    case kest::OptionType::Number: return "number";
    case kest::OptionType::Numbers: return "numbers";
    case kest::OptionType::Choice: return "choice";
    case kest::OptionType::Flag: break;
    }
    return "flag";
}

// Tries the kinds in turn and takes whatever is left to be members, so a new kind needs its test
// before the last step. Lists and members recurse, so nested values come out as nested lists and
// dicts. The GIL must be held.
py::object toPython(const kest::Value& value)
{
    if (value.isNone())
        return py::none();
    if (std::holds_alternative<bool>(value.data))
        return py::bool_(value.flag());
    if (value.isWhole())
        return py::int_(value.whole());
    if (value.isNumber())
        return py::float_(value.number());
    if (value.isWord())
        return py::str(value.word());
    if (std::holds_alternative<std::vector<kest::Value>>(value.data)) {
        py::list list;
        for (const kest::Value& item : value.list())
            list.append(toPython(item));
        // The return type is py::object rather than py::list; the move hands the reference over
        // instead of adding one.
        return std::move(list);
    }
    py::dict members;
    for (const auto& [name, member] : value.members())
        members[py::str(name)] = toPython(member);
    return std::move(members);
}

// A Python value as an option value; what is none of the kinds stays as its
// repr, for the refusal to show.
kest::Value fromPython(const py::handle& object)
{
    if (object.is_none())
        return {};
    // Must come before the integer test: Python's bool is a subclass of int, so True would
    // otherwise arrive as 1. numpy's bool_ is not a subclass of bool and needs its own test.
    if (py::isinstance<py::bool_>(object) ||
        py::isinstance(object, py::module_::import("numpy").attr("bool_")))
        return py::bool_(py::reinterpret_borrow<py::object>(object)).cast<bool>();
    // The __index__ test admits numpy's integers, such as np.int64(5), which are not Python ints.
    if (py::isinstance<py::int_>(object) || py::hasattr(object, "__index__"))
        try {
            // Having __index__ does not mean that the conversion works: a numpy array of several
            // elements has the method but raises TypeError. The error is dropped and the later
            // kinds are tried, which for such an array ends at the repr.
            return static_cast<long long>(
                py::int_(py::reinterpret_borrow<py::object>(object)).cast<long long>());
        } catch (const py::error_already_set&) {
        }
    if (py::isinstance<py::float_>(object))
        return object.cast<double>();
    if (py::isinstance<py::str>(object))
        return object.cast<std::string>();
    // A tuple and a list give the same value, so (1, 0.5) and [1, 0.5] are equal as options. Items
    // go through this function too, and one of no known kind is kept as its repr within the list.
    if (py::isinstance<py::list>(object) || py::isinstance<py::tuple>(object)) {
        std::vector<kest::Value> items;
        for (const py::handle item : object)
            items.push_back(fromPython(item));
        return items;
    }
    // The last attempt, for objects that are not Python floats but convert to one, such as
    // np.float32(0.5). A failed cast only means that the object is no number.
    try {
        return object.cast<double>();
    } catch (const py::cast_error&) {
    }
    return kest::Value(kest::Members{{"repr", py::repr(object).cast<std::string>()}});
}

const kest::Operation& operationNamed(const std::string& name)
{
    // The lookup gives null for an unknown name. Here that becomes a ValueError listing the known
    // names, so the callers can use the reference without a test.
    const kest::Operation* operation = kest::findOperation(name);
    if (!operation) {
        std::string names;
        for (const kest::Operation& known : kest::operations())
            names += (names.empty() ? "" : ", ") + known.name;
        throw py::value_error("no operation '" + name + "': one of " + names);
    }
    return *operation;
}

py::dict describe(const kest::Operation& operation)
{
    py::list options;
    for (const kest::OptionSpec& option : operation.options) {
        py::dict entry;
        entry["name"] = option.name;
        entry["type"] = typeName(option.type);
        entry["low"] = option.low;
        entry["high"] = option.high;
        entry["above_low"] = option.aboveLow;
        entry["words"] = option.words;
        entry["count"] = option.count;
        // Two defaults are given because they may differ: the one that hosts such as this module
        // start from, and the one in the option's own description.
        entry["default"] = toPython(kest::defaultOf(operation, option, kest::Defaults::Host));
        entry["library_default"] = toPython(option.defaultValue);
        entry["required"] = option.required;
        entry["flag_per_choice"] = option.flagPerChoice;
        entry["help"] = option.help;
        entry["accepted"] = kest::describeAccepted(option);
        options.append(entry);
    }
    py::dict entry;
    entry["name"] = operation.name;
    entry["summary"] = operation.summary;
    entry["input"] = kest::inputFormName(operation.input);
    entry["options"] = options;
    entry["resources"] = operation.resources;
    entry["result_like_input"] = operation.resultLikeInput;
    py::list depths;
    // Asks the operation about each depth a frame may have and lists the dtype names of those it
    // takes. A depth outside these three would not show up even if the operation took it.
    for (const int depth : {CV_8U, CV_16U, CV_32F})
        if (operation.takesDepth(depth))
            depths.append(dtypeName(depth));
    entry["depths"] = depths;
    return entry;
}

// Every option of the operation: the given ones checked, the others at the
// hosts' defaults. ValueError names the first refused, or one it does not take.
kest::OptionValues checkedOptions(const kest::Operation& operation, const py::dict& given)
{
    // Starting from the defaults means that the result has an entry for every option, and the
    // given ones simply overwrite theirs. The map is local, so a refusal midway leaves nothing
    // half set.
    kest::OptionValues values = kest::defaultOptions(operation);
    for (const auto& [key, object] : given) {
        // Keys that are not strings are turned into text, so a key 5 is refused as an unknown
        // option named 5 rather than failing in the cast.
        const std::string name = py::str(key).cast<std::string>();
        const kest::OptionSpec* option = operation.option(name);
        if (!option) {
            std::string names;
            for (const kest::OptionSpec& known : operation.options)
                names += (names.empty() ? "" : ", ") + known.name;
            throw py::value_error(operation.name + " takes no option " + name +
                                  (names.empty() ? " (it has none)" : " (its options: " + names + ")"));
        }
        kest::Value value = fromPython(object);
        if (const std::optional<std::string> refused = kest::checkOption(*option, value)) {
            // A value Python would print otherwise than the library.
            std::string reason = *refused;
            // Swaps the tail of the message for Python's own spelling of the value: "..., not abc"
            // becomes "..., not 'abc'". The last occurrence is used because the phrase may also
            // stand earlier in the text. A message without it is passed on unchanged.
            const size_t at = reason.rfind(", not ");
            if (at != std::string::npos)
                reason = reason.substr(0, at) + ", not " + py::repr(object).cast<std::string>();
            throw py::value_error(reason);
        }
        values[name] = value;
    }
    return values;
}

py::dict valuesDict(const kest::OptionValues& values)
{
    py::dict dict;
    for (const auto& [name, value] : values)
        dict[py::str(name)] = toPython(value);
    return dict;
}

// Name and options are checked before the pixels are looked at. The run itself works on C++ data
// only, without the GIL, and everything Python gets back is built after it.
py::tuple runOperation(const std::string& name, const py::handle& img, const py::dict& options,
                       const py::dict& resources, const py::handle& original)
{
    const kest::Operation& operation = operationNamed(name);
    const kest::OptionValues values = checkedOptions(operation, options);
    Pixels image = pixels(img, frameRule("img"));
    kest::OperationFrame frame;
    // The operation may change its frame, so it gets a copy and the caller's array stays as it
    // was. The original and the resources below are not copied; their Mats point into the memory
    // behind kept.
    frame.image = image.mat.clone();
    // Holds on to the arrays behind the original and the resources until the function ends, since
    // the Mats handed to the run share their memory. It may grow while being filled, as that moves
    // the Pixels but not the pixel data.
    std::vector<Pixels> kept;
    if (!original.is_none()) {
        kept.push_back(pixels(original, frameRule("original")));
        frame.original = kept.back().mat;
    }
    kest::Resources prepared;
    for (const auto& [key, array] : resources) {
        const std::string resource = py::str(key).cast<std::string>();
        // The resource's key serves as the argument name, so a refusal can say which one is wrong.
        // The rule only borrows the text, which lives until the end of this pass of the loop.
        kept.push_back(pixels(array, {resource.c_str(), {CV_8U, CV_16U, CV_32F}, {1, 3, 4}}));
        prepared[resource] = kept.back().mat;
    }
    kest::Report report;
    withoutGil([&] { report = operation.run(frame, values, prepared); });
    if (!report.done)
        throw CorrectionFailure(report.reason);
    // An operation may leave its output in fileResult instead of the frame; if that is filled it
    // wins, and the record's file_result tells the caller which of the two was returned. The
    // reference copies nothing, so frame must outlive its use.
    const cv::Mat& result = frame.fileResult.empty() ? frame.image : frame.fileResult;
    Pixels out =
        newPixels(result.rows, result.cols, result.depth(), result.channels(), result.channels() == 1);
    result.copyTo(out.mat);
    // The record as the tool writes it: the options used, with what the
    // operation reported under "options" in their place.
    py::dict fields;
    // What the operation reports overrides what was asked: if an option went in as None and the
    // report says 4, the record shows 4. Options the report does not mention keep the checked
    // value.
    py::dict used = valuesDict(values);
    for (const auto& [field, value] : report.fields) {
        if (field != "options") {
            fields[py::str(field)] = toPython(value);
            continue;
        }
        for (const auto& [option, member] : value.members())
            used[py::str(option)] = toPython(member);
    }
    py::dict record;
    record["fields"] = fields;
    record["options"] = used;
    record["file_result"] = !frame.fileResult.empty();
    record["summary"] = report.summary;
    record["warnings"] = report.warnings;
    // What else it made (the gain map a flat field applied), for a host to show.
    py::dict products;
    for (const auto& [product, made] : report.products) {
        // Each product keeps its own size, depth and channels, which need not match the result's:
        // a float32 gain map may stand beside a uint8 frame.
        Pixels copy = newPixels(made.rows, made.cols, made.depth(), made.channels(), made.channels() == 1);
        made.copyTo(copy.mat);
        products[py::str(product)] = copy.array;
    }
    record["products"] = products;
    return py::make_tuple(out.array, record);
}

} // namespace

void bindOperations(py::module_& module)
{
    module.def(
        "operations",
        [] {
            py::list all;
            // The descriptions are built anew at each call, so a caller who alters the returned
            // list or its dicts does not affect later calls.
            for (const kest::Operation& operation : kest::operations())
                all.append(describe(operation));
            return all;
        },
        "Every operation's description: name, summary, input form, options.");
    module.def(
        "check_options",
        [](const std::string& name, const py::dict& options) {
            return valuesDict(checkedOptions(operationNamed(name), options));
        },
        py::arg("operation"), py::arg("options"),
        "Every option of the operation, the given ones checked (ValueError naming a refused one), the others "
        "at their defaults.");
    module.def(
        "parse_option",
        [](const std::string& name, const std::string& option, const std::string& text) {
            const kest::Operation& operation = operationNamed(name);
            const kest::OptionSpec* spec = operation.option(option);
            if (!spec) {
                py::dict one;
                one[py::str(option)] = text;
                // Run only for its exception: the name was just found to be unknown, so
                // checkedOptions refuses this one-entry dict and the null spec is not dereferenced
                // below.
                checkedOptions(operation, one); // says which options it has
            }
            kest::Value value;
            if (const std::optional<std::string> refused = kest::parseOption(*spec, text, value))
                throw py::value_error(*refused);
            return toPython(value);
        },
        py::arg("operation"), py::arg("option"), py::arg("text"),
        "An option's value from its command-line text (\"235\", \"mean\", \"1,1,0.9\", \"true\"), "
        "checked; ValueError naming the option.");
    module.def(
        "check_frame",
        [](const py::handle& img, bool inplace, const std::string& name) {
            // The returned Pixels are dropped, as the call is made for its checks alone; Python
            // gets None for a frame that passes.
            pixels(img, frameRule(name.c_str(), inplace ? Access::InPlace : Access::Read));
        },
        py::arg("img"), py::arg("inplace") = false, py::arg("name") = "img",
        "Refuses with ValueError, naming the argument, a frame that no correction takes (the package's "
        "one rule: uint8, uint16 or float32; grey, colour, either with alpha) or, in place, one that "
        "cannot be written where it is.");
    // The default dicts are created once, at binding, and shared by all calls that omit the
    // argument, so runOperation must go on only reading them.
    module.def("run_operation", &runOperation, py::arg("operation"), py::arg("img"),
               py::arg("options") = py::dict(), py::arg("resources") = py::dict(),
               py::arg("original") = py::none(),
               "Runs an operation on one frame in its input form, as the tool does: (result, record).");
}

} // namespace kestpy
