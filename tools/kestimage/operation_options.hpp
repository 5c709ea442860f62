// The library's operation descriptions as the tool's flags and records: one
// flag per option, checked by the description, and a JSON record of what the
// operation reported.
#pragma once

#include <memory>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "frame/operation.hpp"
#include "profile.hpp"

namespace kestimage {

// The flag of an option: keep_colour is --keep-colour, a flag that is on by
// default is offered as its negation (--no-fit).
std::string flagName(const kest::Operation& operation, const kest::OptionSpec& option);

// Registers the operation's options on app, their values going into `values`
// (which starts with the hosts' defaults). A value the description refuses
// is a CLI::ValidationError naming the flag.
void addOperationFlags(CLI::App& app, const kest::Operation& operation,
                       const std::shared_ptr<kest::OptionValues>& values);

// The options of a record: every option's value, with what the operation
// reported under "options" in their place (the wavelet levels it used).
nlohmann::ordered_json optionsJson(const kest::Operation& operation, const kest::OptionValues& values,
                                   const kest::Report& report);

} // namespace kestimage
