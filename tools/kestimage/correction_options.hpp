// The options that several subcommands share: the white balance's clip level
// and fallback, registered, checked and recorded in one way.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "balance/balance.hpp"

namespace kestimage {

// --clip and --fallback, into options; `what` says which white balance they
// steer ("the white balance", "the white balance that starts the ...").
void addBalanceOptions(CLI::App& app, kest::BalanceOptions& options, const std::string& what);

// The options as the JSON record carries them.
nlohmann::ordered_json balanceOptionsJson(const kest::BalanceOptions& options);

// What to try when no bright region qualified, for the failure message.
std::string balanceHint(const kest::BalanceOptions& options);

} // namespace kestimage
