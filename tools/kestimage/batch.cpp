// The batch runner: which files go where, the workers, progress and summary.
#include "batch.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core/utility.hpp>

#include "image_io.hpp"

namespace kestimage {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Set by the signal handler, polled by the workers between files, and read by the summary for its
// wording and exit code. It is atomic because the handler and several threads touch it without a
// lock.
std::atomic<bool> interrupted{false};

// The first signal only sets the flag, since exchange() returns the old value, false. The workers
// then finish the files they hold and take no more. The C linkage is for std::signal, which takes
// a C function pointer.
extern "C" void onInterrupt(int)
{
    // A second Ctrl-C stops at once: outputs are renamed into place whole,
    // and the temporary files of the writes in progress are removed first.
    if (interrupted.exchange(true)) {
        // This has to come before _exit, which ends the process without running destructors or
        // exit handlers, so nothing later could remove the files.
        removeTemporaryFiles();
        ::_exit(130);
    }
}

// The order matters: Reporter uses these values as indexes into counts_, and summarise() reads 0
// as done, 1 as failed and 2 as skipped. A new value needs a larger array and a place in those
// sums.
enum class Result { Done, Failed, Skipped };

const char* resultName(Result result)
{
    // There is no default case, so a compiler that checks enum switches can point out a value
    // added later without a name.
    switch (result) {
    case Result::Done: return "done";
    case Result::Failed: return "failed";
    case Result::Skipped: return "skipped";
    }
    return "";
}

// One file of the batch: where it comes from and goes to, or why it cannot.
struct Job {
    std::string input;
    // Left empty for an input that could not be found or listed, which has no target to name.
    std::string output;
    // When set, the worker reports this result as it stands and processOne() is not called. When
    // empty, the file is still to be read and corrected.
    std::optional<Result> decided; // refused before reading
    std::string reason;
};

// An error in what was asked for, kept apart from other exceptions so that planRun() can return 2
// for it and 1 for the rest.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string lowerExtension(const fs::path& path)
{
    std::string e = path.extension().string();
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    return e;
}

// The files of the inputs, each with its path relative to the folder it was
// found in (its name for a file given as it is).
std::vector<std::pair<fs::path, fs::path>> expandInputs(const BatchOptions& options, bool& anyFolder,
                                                        std::vector<Job>& missing)
{
    // The second path of each pair decides where the result goes below the output folder. For the
    // input folder slides, slides/a/1.png gives a/1.png, so subfolders are kept; scans/x.png given
    // directly gives x.png.
    std::vector<std::pair<fs::path, fs::path>> files;
    anyFolder = false;
    for (const std::string& input : options.inputs) {
        std::error_code error;
        const fs::path path(input);
        // The overload with an error code does not throw: a path that cannot be examined counts as
        // no folder, and then as no such file if exists() cannot see it either.
        if (!fs::is_directory(path, error)) {
            // A missing input becomes a failed job instead of ending the run, so the other inputs
            // are still corrected and the summary counts this one.
            if (!fs::exists(path, error))
                missing.push_back({input, "", Result::Failed, input + ": no such file"});
            else
                files.emplace_back(path, path.filename());
            continue;
        }
        // Set even if the folder turns out empty or unreadable, because planJobs() needs to know
        // that a folder was asked for, not what it held.
        anyFolder = true;
        // Collected apart from files, so that a folder whose listing fails halfway adds none of
        // its entries and is reported once as failed.
        std::vector<std::pair<fs::path, fs::path>> found;
        try {
            for (const std::string& file : imageFilesIn(input, options.recursive))
                found.emplace_back(file, fs::path(file).lexically_relative(path));
        } catch (const IoError& e) {
            missing.push_back({input, "", Result::Failed, e.what()});
            continue;
        }
        // An empty folder is only a warning here. If no input gives a job at all, planRun() ends
        // the run with an error.
        if (found.empty())
            std::cerr << "warning: " << input << ": no image files in this folder"
                      << (options.recursive ? "" : " (add --recursive for its subfolders)") << "\n";
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

// Whether a file name is one of writeImage's temporary files:
// .NAME.kestimage-XXXXXX, six letters or digits.
bool isTemporaryName(const std::string& name)
{
    static const std::string infix = ".kestimage-";
    // The infix has 11 characters, so the tail is 17 long.
    const size_t size = name.size(), tail = infix.size() + 6;
    // The shortest accepted name has 19 characters: the leading dot, one character of NAME and the
    // tail, as in .a.kestimage-Ab12Cd. The size test comes first because name[0] and size - tail
    // rely on it.
    if (size < tail + 2 || name[0] != '.' || name.compare(size - tail, infix.size(), infix) != 0)
        return false;
    return std::all_of(name.end() - 6, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The temporary files that killed runs of the tool left in a folder
// (.NAME.kestimage-XXXXXX, as writeImage names them), removed when they are
// older than this run; no other file is touched.
void removeStaleTemporaries(const fs::path& folder)
{
    // Being static, this is taken once, at the first call, so all folders are compared with the
    // same moment. planRun() makes that call before a frame is read, so the files this run writes
    // later are newer and are kept.
    static const auto started = fs::file_time_type::clock::now();
    std::error_code error;
    // The increment with an error code ends the loop when a folder cannot be read further. Tidying
    // up is optional work and must not stop the run.
    for (fs::directory_iterator entries(folder, error), end; !error && entries != end;
         entries.increment(error)) {
        // A separate code for each entry: a file that vanishes or cannot be examined is passed
        // over, while the loop's own error, which would end the walk, stays untouched.
        std::error_code entryError;
        if (!entries->is_regular_file(entryError) || !isTemporaryName(entries->path().filename().string()))
            continue;
        const auto written = entries->last_write_time(entryError);
        // Files stamped up to one second before the start are left alone, and so are those whose
        // time could not be read.
        if (!entryError && written < started - std::chrono::seconds(1))
            fs::remove(entries->path(), entryError);
    }
}

// Every input with its output, and the refusals that need no reading.
std::vector<Job> planJobs(const Subcommand& subcommand, const BatchOptions& options)
{
    // Contradictory options are refused here, before an input is examined. After these four checks
    // either --in-place is set or options.output is not empty, which the call of back() further
    // down depends on.
    if (options.inPlace && !options.output.empty())
        throw Usage("--in-place writes every result over its input: leave out -o");
    if (options.inPlace && !options.format.empty())
        throw Usage("--in-place keeps each file's format: leave out --format");
    if (options.inPlace && !subcommand.resultLikeInput)
        throw Usage("--in-place is not taken by " + subcommand.name +
                    ": its result is a new picture; give -o");
    if (!options.inPlace && options.output.empty())
        throw Usage("give -o OUTPUT (a file, or a folder for several inputs), or --in-place");
    // The format is brought to the form lowerExtension() gives, lower case with its dot, so that
    // the two can be compared: both PNG and .png become .png.
    std::string format = options.format;
    if (!format.empty() && format[0] != '.')
        format = "." + format;
    std::transform(format.begin(), format.end(), format.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // isImagePath() judges a file name, so a one-letter stem is put before the extension to make
    // one.
    if (!format.empty() && !isImagePath("x" + format))
        throw Usage("--format " + options.format +
                    ": not an image format the tool writes (png, jpg, tif, bmp, ...)");

    std::vector<Job> jobs;
    bool anyFolder = false;
    // Missing inputs are appended to jobs at once, so they stand before the files planned below
    // and are reported first.
    const auto files = expandInputs(options, anyFolder, jobs);

    const fs::path output(options.output);
    std::error_code error;
    // The output is a folder if a folder or several inputs are given, if it exists as one, if it
    // ends in a slash, or if its name has no image extension. So a single input with -o corrected
    // goes into the folder corrected, while -o corrected.png names the file itself.
    const bool toFolder =
        !options.inPlace && (anyFolder || options.inputs.size() > 1 || fs::is_directory(output, error) ||
                             options.output.back() == '/' || !isImagePath(options.output));
    // Only a single output file can disagree with --format, since in a folder the format sets the
    // extension. The extensions are compared as text, so .jpeg and jpg count as different.
    if (!options.inPlace && !toFolder && !format.empty() && lowerExtension(output) != format)
        throw Usage("-o " + options.output + " and --format " + options.format +
                    " ask for different formats");
    // This catches two inputs with -o out.png, where creating a folder of that name is hardly what
    // was wanted. Writing out.png/ asks for it plainly, and an existing folder with such a name is
    // accepted.
    if (toFolder && !fs::exists(output, error) && isImagePath(options.output) && options.output.back() != '/')
        throw Usage("-o " + options.output + " names a file, but " +
                    (anyFolder ? "a folder is" : std::to_string(options.inputs.size()) + " inputs are") +
                    " given: name a folder for the results");
    if (toFolder && fs::exists(output, error) && !fs::is_directory(output, error))
        throw Usage("-o " + options.output + ": exists and is not a folder, but " +
                    (anyFolder ? "a folder is" : "several inputs are") + " given");

    // The inputs' identities, taken once: each output is looked up among
    // them (as samePath would compare it with each, for files that exist).
    std::set<std::pair<std::uintmax_t, std::uintmax_t>> inputIdentities;
    for (const auto& file : files) {
        struct stat info {
        };
        // Device and inode identify the file itself, so an output that reaches an input through a
        // symbolic or hard link is recognised too. A file that stat cannot reach adds no identity.
        if (::stat(file.first.c_str(), &info) == 0)
            inputIdentities.emplace(info.st_dev, info.st_ino);
    }
    std::set<fs::path> outputs;
    for (const auto& [input, relative] : files) {
        Job job{input.string(), "", std::nullopt, ""};
        fs::path target;
        if (options.inPlace) {
            target = input;
        } else if (toFolder) {
            // The relative path keeps the input's subfolders below the output folder, so a/1.png
            // and b/1.png do not meet there.
            target = output / relative;
            // The extension comes from --format first, then from the subcommand's own choice, and
            // otherwise from the input, whose case is kept. With --format tif, roll.2.png becomes
            // roll.2.tif, as just the last extension is replaced.
            const std::string extension = !format.empty()                       ? format
                                          : !subcommand.outputExtension.empty() ? subcommand.outputExtension
                                                                                : input.extension().string();
            target.replace_extension(extension);
        } else {
            target = output;
        }
        job.output = target.string();
        // The existing part of the path is resolved and the rest tidied, so two spellings of a
        // target that does not exist yet, such as out/a.png and out/./a.png, give one key.
        const fs::path key = fs::weakly_canonical(target, error);
        if (!options.inPlace) {
            struct stat info {
            };
            const bool isAnInput =
                ::stat(target.c_str(), &info) == 0 &&
                inputIdentities.count({std::uintmax_t(info.st_dev), std::uintmax_t(info.st_ino)});
            // The order of these tests sets which reason is given, and --force lifts the last one
            // alone: an input is not overwritten and two inputs do not share an output even with
            // it. For example, a.png and a.jpg with --format tif both lead to a.tif, so the second
            // is refused.
            if (isAnInput) {
                job.decided = Result::Failed;
                job.reason = "refused: the output " + job.output +
                             " is one of the inputs (use --in-place to correct files where they are)";
            } else if (outputs.count(key)) {
                job.decided = Result::Failed;
                job.reason = "refused: another input already writes " + job.output;
            } else if (fs::exists(target, error) && !options.force) {
                job.decided = Result::Skipped;
                job.reason = job.output + " exists: not overwritten (use --force to replace it)";
            }
        }
        outputs.insert(key);
        jobs.push_back(job);
    }
    return jobs;
}

std::string formatSeconds(double seconds)
{
    std::ostringstream text;
    if (seconds < 60) {
        text.precision(seconds < 10 ? 2 : 3);
        text << seconds << " s";
    } else {
        const long whole = long(seconds + 0.5);
        text << whole / 60 << " min " << whole % 60 << " s";
    }
    return text.str();
}

// A record with every string (keys too) printable(): file names need not be
// UTF-8, and JSON text must be.
nlohmann::ordered_json printableJson(const nlohmann::ordered_json& value)
{
    // The JSON library throws when it dumps a string that is not valid UTF-8, so one odd file name
    // would otherwise cost the file its record.
    if (value.is_string())
        return printable(value.get<std::string>());
    if (value.is_array()) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& item : value)
            array.push_back(printableJson(item));
        return array;
    }
    if (value.is_object()) {
        // An ordered object keeps the fields in the order they were added, so the records come out
        // with the same layout as they went in.
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [key, item] : value.items())
            object[printable(key)] = printableJson(item);
        return object;
    }
    return value;
}

// What the workers share: the counters, the progress bar and the output.
class Reporter
{
public:
    // The subcommand and the options are held by reference and must outlive the reporter; in
    // runBatch() they do. The bar needs a terminal on standard error, so a log file gets no
    // control sequences.
    Reporter(const Subcommand& subcommand, const BatchOptions& options, size_t total)
        : subcommand_(subcommand), options_(options), total_(total), started_(Clock::now()),
          bar_(!options.quiet && ::isatty(STDERR_FILENO))
    {
    }

    // Called by the workers, once a file has ended. The lock covers the whole report, so lines of
    // two files cannot mix and the counters match the bar. The bar is erased before the text and
    // drawn again after it.
    void finished(const Job& job, Result result, const std::string& reason,
                  const nlohmann::ordered_json& record, const Record* details)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clearBar();
        ++counts_[int(result)];
        // Failures and skips are printed even with --quiet. They go to standard error, which
        // leaves standard output to the results.
        if (result != Result::Done)
            std::cerr << (result == Result::Failed ? "error: " : "skipped: ") << printable(reason) << "\n";
        // Counts files, not warnings, and does so with --quiet too, since the JSON summary reports
        // the number.
        if (details && !details->warnings.empty())
            ++warned_;
        if (details && !options_.quiet) {
            // A batch of frames of one size would repeat the same warning for
            // each: the first file names it, the summary counts them all.
            for (const std::string& warning : details->warnings)
                if (warnings_.insert(warning).second)
                    std::cerr << "warning: " << printable(job.input) << ": " << printable(warning)
                              << (total_ > 1 ? " (said once: the summary counts the files with warnings)"
                                             : "")
                              << "\n";
            // With --json this line is left out, so that standard output holds one JSON object a
            // line and nothing else.
            if (!options_.json && !details->summary.empty())
                std::cout << printable(job.input) << " -> " << printable(job.output) << ": "
                          << printable(details->summary) << std::endl;
        }
        if (options_.json)
            std::cout << printableJson(record).dump() << std::endl;
        drawBar();
    }

    const BatchOptions& options() const
    {
        return options_;
    }

    // Called from within a correction, on a worker's thread. It takes the same mutex as
    // finished(), which is not recursive, so it must not be called from code that already holds
    // it.
    void notice(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (options_.quiet || !notices_.insert(text).second)
            return;
        clearBar();
        std::cerr << "note: " << printable(text) << "\n";
        drawBar();
    }

    // Meant for the time after the workers have ended, when the counters no longer change. It
    // prints the totals and returns the exit code of the run.
    int summarise(size_t notStarted, int jobs)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clearBar();
        const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        const size_t done = counts_[0], failed = counts_[1], skipped = counts_[2];
        if (options_.json) {
            nlohmann::ordered_json summary = {{"summary", true},
                                              {"operation", subcommand_.name},
                                              {"total", total_},
                                              {"done", done},
                                              {"failed", failed},
                                              {"skipped", skipped},
                                              {"not_started", notStarted},
                                              {"with_warnings", warned_},
                                              {"interrupted", interrupted.load()},
                                              {"jobs", jobs},
                                              {"seconds", seconds}};
            std::cout << summary.dump() << std::endl;
        }
        if (!options_.quiet) {
            std::cerr << subcommand_.name << ": " << done << " done, " << failed << " failed, " << skipped
                      << " skipped";
            if (notStarted)
                std::cerr << ", " << notStarted << " not started";
            if (warned_)
                std::cerr << ", " << warned_ << " with warnings";
            std::cerr << " in " << formatSeconds(seconds) << (interrupted ? " (interrupted)" : "") << "\n";
        }
        // 130 is the shell's usual code for a run ended by Ctrl-C, 128 plus signal 2. It is
        // returned after SIGTERM as well, and takes precedence over the code for failed files.
        if (interrupted)
            return 130;
        // Skipped files count as well, so a script gets 0 only if every planned output was
        // written.
        return failed || skipped || notStarted ? 1 : 0;
    }

private:
    // The caller must hold mutex_. The sequence returns to the start of the line and erases it, so
    // a message does not run into what is left of the bar.
    void clearBar()
    {
        if (bar_ && drawn_)
            std::cerr << "\r\033[K" << std::flush;
        drawn_ = false;
    }

    // The caller must hold mutex_. With 7 of 20 files ended after 14 seconds, 30 * 7 / 20 gives 10
    // filled places, the rate is 0.5 files/s and the 13 files left need 26 s.
    void drawBar()
    {
        if (!bar_)
            return;
        const size_t finished = counts_[0] + counts_[1] + counts_[2];
        const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        const int width = 30;
        const int filled = total_ ? int(width * finished / total_) : width;
        std::ostringstream line;
        line << "\r[" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << finished
             << "/" << total_ << " files";
        // Without a finished file the rate would be zero and the time left a division by it, so
        // both are omitted until the first file ends.
        if (finished && seconds > 0) {
            const double rate = finished / seconds;
            line.precision(rate < 10 ? 2 : 3);
            line << "  " << rate << " files/s  " << formatSeconds((total_ - finished) / rate) << " left";
        }
        std::cerr << line.str() << std::flush;
        drawn_ = true;
    }

    const Subcommand& subcommand_;
    const BatchOptions& options_;
    const size_t total_;
    const Clock::time_point started_;
    const bool bar_;
    bool drawn_ = false;
    size_t counts_[3] = {0, 0, 0};
    std::set<std::string> notices_;
    std::set<std::string> warnings_;
    size_t warned_ = 0;
    std::mutex mutex_;
};

// The memory of a run shared by its frames in flight: a frame waits for
// its estimate to fit beside those in progress (one that fits no budget runs
// alone), so that --jobs is an upper bound, not a demand.
class MemoryBudget
{
public:
    explicit MemoryBudget(std::int64_t bytes) : budget_(bytes) {}

    // Held for a frame while it is decoded and corrected.
    class Hold
    {
    public:
        Hold(MemoryBudget& budget, std::int64_t bytes) : budget_(budget), bytes_(bytes)
        {
            std::unique_lock<std::mutex> lock(budget_.mutex_);
            // With a budget of 8 GiB and 6 in flight, a frame of 3 waits until no more than 5 are
            // held. A frame of 10 could never fit, so it waits for nothing in flight and then runs
            // alone; without that first condition it would wait for ever.
            budget_.freed_.wait(lock, [&] {
                return budget_.inFlight_ == 0 || budget_.inFlight_ + bytes_ <= budget_.budget_;
            });
            budget_.inFlight_ += bytes_;
        }
        ~Hold()
        {
            {
                std::lock_guard<std::mutex> lock(budget_.mutex_);
                budget_.inFlight_ -= bytes_;
            }
            // All waiters are woken, because they wait for different amounts: the room just freed
            // may be too small for one frame and enough for another.
            budget_.freed_.notify_all();
        }
        // A copy would give back the same bytes twice and leave inFlight_ too low.
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        MemoryBudget& budget_;
        std::int64_t bytes_;
    };

private:
    std::int64_t budget_;
    std::int64_t inFlight_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

// What a frame takes while it is corrected, from its header: the file's
// pixels, their converted and corrected copies, and the float planes of the
// frequency-domain corrections (a complex pair of floats per colour sample).
std::int64_t frameEstimate(const ImageHeader& header)
{
    // Grey frames are counted as three channels, as they may be corrected as colour. A frame of
    // 1000 by 1000 has 3,000,000 samples, which makes 48,000,000 bytes for the float planes
    // besides the three copies of the file's pixels.
    const std::int64_t samples = header.width * header.height * std::max(header.channels, 3);
    return 3 * header.frameBytes() + 16 * samples;
}

// The budget when none is given: four fifths of the memory available now.
std::int64_t defaultBudget()
{
    const long pages = ::sysconf(_SC_AVPHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot tell; the budget is then a fixed 4 GiB.
    if (pages <= 0 || size <= 0)
        return std::int64_t(4) << 30;
    // Dividing before multiplying keeps the intermediate value below the memory size:
    // 10,000,000,000 bytes give 8,000,000,000.
    return std::int64_t(pages) * size / 5 * 4;
}

// One frame (a file's, or a page's) through the correction: the result in
// the file's form, or empty with `outcome` failed.
cv::Mat correctFrame(const Subcommand& subcommand, const Job& job, const cv::Mat& file, Reporter& reporter,
                     Record& record, Outcome& outcome)
{
    const cv::Mat pixels = workingDepth(file);
    const std::vector<int> eightBits = {CV_8U};
    // A subcommand without an operation has no list of depths it can work in, so its frames are
    // converted to 8 bits.
    const Converted converted = convertForCorrection(
        pixels, subcommand.input, subcommand.operation ? subcommand.operation->depths : eightBits, job.input);
    // The frame carries both the converted image, which the correction works on, and the pixels at
    // the file's own depth, from which it may make fileResult directly.
    Frame frame{converted.image, job.input, pixels, cv::Mat(), {}, converted.copied};
    outcome = subcommand.process(frame, record);
    // Said where the 8-bit correction was what the file got (not where a gain
    // map went to the 16-bit samples themselves).
    if (converted.scaled && frame.fileResult.empty()) {
        reporter.notice(precisionNote(converted, subcommand.name));
        record.fields["precision_reduced"] = true;
    }
    for (const std::string& note : frame.notes)
        reporter.notice(note);
    // Tested after the notes, so what a failed correction had to say is still passed on. The
    // caller must look at outcome before it uses the matrix.
    if (!outcome.done)
        return cv::Mat();
    // A result made at the file's own depth is taken as it is. Otherwise a result that should
    // resemble its input is converted back to the input's form, and a new picture is returned as
    // the subcommand made it.
    return !frame.fileResult.empty()    ? frame.fileResult
           : subcommand.resultLikeInput ? restoreFromCorrection(converted, frame.image)
                                        : frame.image;
}

// One note a run for each output format that cannot hold what the inputs'
// metadata carried (the reporter says each text once).
void noticeDropped(Reporter& reporter, const std::string& output, const std::vector<std::string>& dropped)
{
    if (dropped.empty())
        return;
    std::string kinds;
    for (const std::string& kind : dropped)
        kinds += (kinds.empty() ? "" : ", ") + kind;
    reporter.notice(lowerExtension(output) + " files cannot hold the inputs' " + kinds +
                    ": left out of the outputs");
}

// One file through the correction; returns the JSON record's fields.
Result processOne(const Subcommand& subcommand, const Job& job, Reporter& reporter, MemoryBudget& budget,
                  nlohmann::ordered_json& json, Record& record, std::string& reason)
{
    // The limits are those runBatch() stored before the workers started.
    const ReadLimits limits = readLimits();
    const std::vector<unsigned char> bytes = readFileBytes(job.input, limits);
    // The header is checked before anything is decoded, so a frame beyond the limits or a refused
    // page count costs only the reading of the file.
    const ImageHeader header = checkImage(bytes, job.input, limits, true);
    if (header.pages > 1) {
        const std::string extension = lowerExtension(job.output);
        std::string refusal;
        // A file of several pages needs a result for each page and a format that holds them all. A
        // TIFF of 4 pages with a .png output is refused here, before memory is claimed and pages
        // are decoded.
        if (!subcommand.resultLikeInput)
            refusal = subcommand.name + " makes one picture of each frame";
        else if (extension != ".tif" && extension != ".tiff")
            refusal = "a " + extension + " file holds one frame (write a .tif)";
        else if (subcommand.pagesRefused)
            refusal = subcommand.pagesRefused();
        if (!refusal.empty()) {
            reason = job.input + ": a TIFF of " + std::to_string(header.pages) + " pages, and " + refusal +
                     ", or split the pages first; no output written";
            return Result::Failed;
        }
    }
    // Every page is decoded before the first is corrected, so the estimate is multiplied by their
    // number. The hold lasts until the function ends, by a return or an exception, and so covers
    // the writing too.
    const MemoryBudget::Hold hold(budget, frameEstimate(header) * header.pages);
    Metadata metadata;
    std::vector<cv::Mat> pages;
    if (header.pages > 1) {
        pages = readPages(job.input, header, limits);
        metadata = readMetadata(bytes, header.format, false);
    } else {
        pages = {decodeCheckedImage(bytes, job.input, header, metadata)};
    }
    const cv::Mat& first = pages.front();
    // Size, channels and depth describe the first page. They are set before the correction, so the
    // record of a file that fails later still has them.
    json["size"] = {first.cols, first.rows};
    json["channels"] = first.channels();
    // Bytes of one channel's sample times eight: 16-bit samples take 2 bytes and give 16.
    json["depth"] = int(first.elemSize1() * 8);
    json["samples"] = sampleName(workingDepth(first).depth());
    if (pages.size() == 1) {
        Outcome outcome;
        const cv::Mat result = correctFrame(subcommand, job, first, reporter, record, outcome);
        if (!outcome.done) {
            reason = job.input + ": " + outcome.reason + "; no output written";
            return Result::Failed;
        }
        WriteOptions writing;
        writing.metadata = &metadata;
        writing.quality = reporter.options().quality;
        writing.compression = reporter.options().compression;
        std::vector<std::string> dropped;
        // Overwrite::Replace is right here because planJobs() has already settled existing files:
        // a job that may not replace its output was decided there and does not come this far.
        const std::string note = writeImage(job.output, result, Overwrite::Replace, writing, dropped);
        if (!note.empty())
            record.warnings.push_back(note);
        noticeDropped(reporter, job.output, dropped);
        return Result::Done;
    }
    // Every page corrected on its own, the records page by page.
    std::vector<cv::Mat> results;
    nlohmann::ordered_json pageRecords = nlohmann::ordered_json::array();
    for (size_t k = 0; k < pages.size(); ++k) {
        const std::string page = "page " + std::to_string(k + 1);
        Record pageRecord;
        Outcome outcome;
        // The results are kept in memory and written together after the loop, so a page that fails
        // leaves no output holding just the pages before it.
        results.push_back(correctFrame(subcommand, job, pages[k], reporter, pageRecord, outcome));
        if (!outcome.done) {
            reason = job.input + ": " + page + " of " + std::to_string(pages.size()) + ": " + outcome.reason +
                     "; no output written";
            return Result::Failed;
        }
        pageRecords.push_back(pageRecord.fields);
        // The page number in front tells the warnings of one file apart. It also makes them
        // different texts for the reporter, which prints each text once.
        for (const std::string& warning : pageRecord.warnings)
            record.warnings.push_back(page + ": " + warning);
        if (k == 0)
            record.summary = pageRecord.summary;
    }
    record.fields["pages"] = pageRecords;
    // Only the first page's summary is shown, as in "3 pages; page 1: ..."; the fields of the
    // others are in the record's pages array.
    record.summary = std::to_string(pages.size()) + " pages" + (record.summary.empty() ? "" : "; page 1: ") +
                     record.summary;
    std::vector<std::string> dropped;
    writePages(job.output, results, Overwrite::Replace, &metadata, dropped);
    noticeDropped(reporter, job.output, dropped);
    return Result::Done;
}

} // namespace

// The parser keeps references to these fields and fills them while it parses, so options must live
// until parsing has ended. The ranges are checked then as well, which spares the code below from
// testing them again.
void addBatchOptions(CLI::App& app, BatchOptions& options)
{
    app.add_option("inputs", options.inputs, "Image files or folders of them")->required();
    app.add_option("-o,--output", options.output,
                   "Output file (one input), or folder: each result keeps its file's name there");
    app.add_flag("-r,--recursive", options.recursive, "Take the image files of subfolders too");
    app.add_option("--format", options.format, "Format of the outputs in a folder: png, jpg, tif, bmp, ...");
    app.add_flag("-f,--force", options.force, "Replace outputs that exist already");
    app.add_flag("--in-place", options.inPlace, "Write every result over its input (no -o)");
    app.add_option("-j,--jobs", options.jobs, "Files corrected at once (default: one per core)")
        ->check(CLI::Range(1, 4096));
    app.add_flag("-q,--quiet", options.quiet, "Print nothing but errors");
    app.add_flag("--json", options.json,
                 "One JSON object per file on standard output, then a summary object");
    app.add_option("--memory", options.memoryGiB,
                   "Memory for the frames in flight, in GiB: fewer files are corrected at once when they "
                   "would take more (default: four fifths of the memory available)")
        ->check(CLI::PositiveNumber);
    app.add_option("--quality", options.quality,
                   "JPEG outputs' quality, 1 to 100 (default: the input JPEG's own, estimated from its "
                   "quantisation tables, or 95)")
        ->check(CLI::Range(1, 100));
    app.add_option("--compression", options.compression,
                   "PNG outputs' compression, 0 (none, fastest) to 9 (smallest) (default: 1)")
        ->check(CLI::Range(0, 9));
    addReadLimitOptions(app, options.limits);
}

void addReadLimitOptions(CLI::App& app, ReadLimits& limits)
{
    // A function option, because the value is given in units of 2^20 pixels and stored in pixels:
    // 0.5 becomes 524,288. The lower bound of 0.001 still gives 1048, so the limit cannot round
    // down to zero.
    app.add_option_function<double>(
           "--max-pixels",
           [&limits](double megapixels) { limits.maxPixels = std::int64_t(megapixels * (1 << 20)); },
           "Largest frame read, in megapixels (2^20 pixels), as its header claims (default: 256)")
        ->check(CLI::Range(0.001, 2048.0));
    app.add_option("--max-side", limits.maxSide, "Largest width or height read, in pixels (default: 65535)")
        ->check(CLI::Range(1, 1 << 20));
    app.add_option_function<double>(
           "--max-file-size", [&limits](double mib) { limits.maxFileBytes = std::int64_t(mib * (1 << 20)); },
           "Largest file read, in MiB (default: 1024)")
        ->check(CLI::Range(0.001, 65536.0));
    app.add_flag("--accept-damaged", limits.acceptDamaged,
                 "Read files whose decoder finds damage (cut JPEG scans, PNG CRC errors, TIFF strips short "
                 "or of compressions it cannot decode) as it makes them, instead of refusing them");
}

namespace {

// The plan of a run: the subcommand's preparation, then every input's job
// and the folders its outputs go to. Returns 0, or the exit code of a run
// that cannot start (2 for a usage error).
int planRun(const Subcommand& subcommand, BatchOptions& options, std::vector<Job>& jobs)
{
    try {
        // The preparation works on copies of the inputs and the output, which are the two things
        // it may change. They are put back before planJobs() runs, since the plan is made from
        // them.
        Settings settings{options.inputs, options.output};
        if (subcommand.prepare) {
            subcommand.prepare(settings);
            options.inputs = settings.inputs;
            options.output = settings.output;
        }
        jobs = planJobs(subcommand, options);
    } catch (const CLI::Error& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 2;
    } catch (const Usage& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    if (jobs.empty()) {
        std::cerr << "error: no image files to correct\n";
        return 1;
    }
    // Every folder and format is checked before the first frame is read: a
    // run that cannot write its results fails at once, not after the work.
    std::set<fs::path> folders;
    std::set<std::string> formats;
    for (const Job& job : jobs) {
        // Jobs already refused or skipped write nothing, so no folder is created for them and
        // their format is not checked.
        if (job.decided)
            continue;
        std::error_code error;
        const fs::path folder = fs::path(job.output).parent_path();
        // create_directories() also returns false when the folder exists already, for instance
        // because another process has just made it, so only a set error code counts as failure.
        if (!options.inPlace && !folder.empty() && !fs::is_directory(folder, error) &&
            !fs::create_directories(folder, error) && error) {
            std::cerr << "error: cannot create the folder " << printable(folder.string()) << " ("
                      << error.message() << ")\n";
            return 1;
        }
        // A bare file name has an empty parent path, which access() would reject; it stands for
        // the current folder. The sets reduce the checks below to one for each folder and format.
        folders.insert(folder.empty() ? fs::path(".") : folder);
        formats.insert(lowerExtension(job.output));
    }
    for (const std::string& format : formats)
        if (format.empty() || !isWritableFormat(format)) {
            std::cerr << "error: the outputs' format " << (format.empty() ? "(no extension)" : format)
                      << " is not one the tool writes: give outputs an image extension (png, jpg, tif, "
                         "...) or --format\n";
            return 2;
        }
    for (const fs::path& folder : folders) {
        // Creating a temporary file and renaming it into place both change the folder, which takes
        // write and search permission on it, whatever the rights of the files inside.
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            std::cerr << "error: cannot write in " << printable(folder.string()) << " ("
                      << std::strerror(errno) << "); nothing corrected\n";
            return 1;
        }
        removeStaleTemporaries(folder);
    }

    return 0;
}

// Runs the jobs on `workers` threads, each
// file reported as it ends; returns how many were started (an interrupted
// run leaves the rest).
size_t runJobs(const Subcommand& subcommand, const std::vector<Job>& jobs, int workers, Reporter& reporter,
               MemoryBudget& budget)
{
    // Files in parallel, each worker on one core: OpenCV's own threads would
    // only compete with the other workers.
    if (workers > 1)
        cv::setNumThreads(1);

    // Cleared before the handlers are installed, so that a signal arriving right after is not
    // lost.
    interrupted = false;
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    std::atomic<size_t> next{0};
    // Counted apart from next, which runs past the end of the list: each worker that finds no job
    // left has raised it once more. started counts real jobs only, so the caller can subtract it
    // from their number.
    std::atomic<size_t> started{0};
    auto work = [&]() {
        for (;;) {
            // The flag is looked at between files only, so a file in progress is completed and
            // written after the first Ctrl-C.
            if (interrupted)
                return;
            // The atomic increment hands each index to one worker, so no job is done twice and no
            // lock is needed. A fast worker simply takes more files.
            const size_t index = next++;
            if (index >= jobs.size())
                return;
            ++started;
            const Job& job = jobs[index];
            const auto begin = Clock::now();
            nlohmann::ordered_json json = {
                {"input", job.input}, {"output", job.output}, {"operation", subcommand.name}};
            Record record;
            std::string reason = job.reason;
            Result result;
            // Decided jobs pass through the same loop as the others, so they are counted, reported
            // and recorded in the same way.
            if (job.decided) {
                result = *job.decided;
            } else {
                // An exception that left a thread would end the whole process, so each is turned
                // into a failed result. The specific types come first, as std::exception would
                // catch them too. The IoError text is used as it is, while the others get the
                // input's name in front.
                try {
                    result = processOne(subcommand, job, reporter, budget, json, record, reason);
                } catch (const IoError& e) {
                    result = Result::Failed;
                    reason = e.what();
                } catch (const std::bad_alloc&) {
                    result = Result::Failed;
                    reason = job.input + ": not enough memory for this frame";
                } catch (const cv::Exception& e) {
                    result = Result::Failed;
                    reason = job.input + ": OpenCV refused the frame (" + e.err + ")";
                } catch (const std::exception& e) {
                    result = Result::Failed;
                    reason = job.input + ": " + e.what();
                }
            }
            // Reporting is part of the file's work: whatever goes wrong there
            // fails this file, never the batch.
            try {
                // The record gets a reason or the correction's fields, not both; warnings are
                // added in either case. The reporter gets the details for finished files alone, so
                // warnings of a failed file appear in its JSON record but not in the count.
                json["result"] = resultName(result);
                if (result != Result::Done)
                    json["reason"] = reason;
                else
                    json.update(record.fields);
                if (!record.warnings.empty())
                    json["warnings"] = record.warnings;
                json["ms"] = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
                reporter.finished(job, result, reason, json, result == Result::Done ? &record : nullptr);
            } catch (const std::exception& e) {
                // The record is built anew from two plain fields, since the full one may be what
                // could not be printed. The first call's lock was released when the exception left
                // it, so this call can take it.
                reporter.finished(job, Result::Failed, job.input + ": cannot be reported (" + e.what() + ")",
                                  {{"input", job.input}, {"result", "failed"}}, nullptr);
            }
        }
    };
    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread is a worker too; with one worker no thread is
    // created.
    for (int i = 1; i < workers; ++i)
        threads.emplace_back(work);
    work();
    // The threads use this function's local variables by reference, so they must have ended before
    // it returns.
    for (std::thread& thread : threads)
        thread.join();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return started;
}

} // namespace

// The stages run in a fixed order: limits stored, jobs planned, workers run, totals printed.
// options is taken by value because planRun() may rewrite its inputs and output, and the reporter
// refers to this copy until the end.
int runBatch(const Subcommand& subcommand, BatchOptions options)
{
    setReadLimits(options.limits);
    std::vector<Job> jobs;
    if (const int refused = planRun(subcommand, options, jobs))
        return refused;
    // Not more workers than files: 5 files on 16 cores get 5. hardware_concurrency() may return 0
    // when the number is unknown, hence the 1. The list is not empty here, as planRun() refuses an
    // empty one.
    const int workers = int(std::min<size_t>(
        options.jobs > 0 ? size_t(options.jobs) : std::max(1u, std::thread::hardware_concurrency()),
        jobs.size()));
    Reporter reporter(subcommand, options, jobs.size());
    // A value in GiB may have a fraction: 1.5 gives 1,610,612,736 bytes. Zero or less means that
    // no budget was given.
    MemoryBudget budget(options.memoryGiB > 0 ? std::int64_t(options.memoryGiB * double(1 << 30))
                                              : defaultBudget());
    const size_t started = runJobs(subcommand, jobs, workers, reporter, budget);
    return reporter.summarise(jobs.size() - started, workers);
}

bool samePath(const fs::path& a, const fs::path& b)
{
    std::error_code error;
    // Two existing files are compared by identity, so links to one file count as the same path. If
    // either is absent there is nothing to identify, and the resolved paths are compared instead:
    // new/../b.png and b.png are then equal.
    if (fs::exists(a, error) && fs::exists(b, error))
        return fs::equivalent(a, b, error);
    return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

} // namespace kestimage
