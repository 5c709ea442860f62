// The batch runner of kestimage: inputs and outputs, the rules that never lose
// data, parallel workers, progress, the summary and the JSON records.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "image_check.hpp"
#include "subcommand.hpp"

namespace kestimage {

struct BatchOptions {
    std::vector<std::string> inputs;
    std::string output;
    std::string format;
    bool recursive = false;
    bool force = false;
    bool inPlace = false;
    bool quiet = false;
    bool json = false;
    int jobs = 0; // 0: one per core
    ReadLimits limits;
    double memoryGiB = 0; // the run's memory budget; 0: most of the memory available
    int quality = 0;      // JPEG outputs, 1 .. 100; 0: each input's own estimate, else 95
    int compression = -1; // PNG outputs, 0 .. 9; -1: OpenCV's default
};

// The options on what one file may take (--max-pixels, --max-side,
// --max-file-size, --accept-damaged), shared by every subcommand that reads.
void addReadLimitOptions(CLI::App& app, ReadLimits& limits);

// The options every batch subcommand shares (inputs, -o, --jobs, ...).
void addBatchOptions(CLI::App& app, BatchOptions& options);

// Whether two paths name the same file: the same file where both exist, the
// same place once resolved where one does not exist yet.
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);

// Runs the subcommand on every input; returns the exit code: 0 when every
// file was corrected, 1 when any failed or was skipped, 2 for a usage error
// found before any file was read, 130 when interrupted.
int runBatch(const Subcommand& subcommand, BatchOptions options);

} // namespace kestimage
