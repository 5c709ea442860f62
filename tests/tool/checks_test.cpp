// kestimage's checks before work and what it reads: outputs it cannot write
// refused before any frame is corrected, stale temporary files of its own
// removed (and nothing else), damaged files refused unless asked for, frames
// held back by the memory budget instead of failing, floats never cut to fit
// a format.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "tool_harness.hpp"

namespace fs = std::filesystem;

namespace {

using kest::testing::slurp;
using kest::testing::ToolResult;

// The tests drive the built tool from outside through run() and judge it by its exit code, its
// stderr text and the files left in the test's folder. Wording checked with find() is therefore
// part of what is tested: changing a message in the tool means changing it here too.
class Checks : public kest::testing::ToolFolder
{
protected:
    // A frame that every correction takes: noise with a bright, unclipped patch.
    static cv::Mat frame(int seed = 1)
    {
        // 48 rows by 64 columns. The noise lies in 40 to 119, since the upper bound of a uniform
        // fill is excluded, and the patch covers columns 16 to 31 and rows 12 to 23. The generator
        // is local and seeded, so a seed gives the same pixels on every call.
        cv::Mat image(48, 64, CV_8UC3);
        cv::RNG rng(seed);
        rng.fill(image, cv::RNG::UNIFORM, 40, 120);
        image(cv::Rect(16, 12, 16, 12)).setTo(cv::Scalar(205, 210, 200));
        return image;
    }

    std::vector<std::string> filesIn(const std::string& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path(folder)))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no specified order, so the names are sorted to let tests compare
        // whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Checks, OutputsThatCannotBeWrittenAreRefusedBeforeAnyFrame)
{
    write("in/a.png", frame(1));
    write("in/b.png", frame(2));
    // An image without an extension, given as it is: its output in a folder
    // has no format to be written in.
    fs::copy_file(path("in/a.png"), path("noext"));
    // The good frame comes first on purpose: a check made frame by frame would have corrected
    // in/a.png before reaching noext.
    const ToolResult r = run("smooth in/a.png noext -o out/");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("(no extension) is not one the tool writes"), std::string::npos) << r.err;
    // Either is accepted, an output folder never created or one created and left empty.
    EXPECT_TRUE(!fs::exists(path("out")) || fs::is_empty(path("out")));
    EXPECT_EQ(r.err.find("smooth: "), std::string::npos) << "no frame was to be corrected: " << r.err;
}

TEST_F(Checks, AFolderThatCannotBeWrittenIsRefusedBeforeAnyFrame)
{
    write("in/a.png", frame(1));
    if (::geteuid() == 0)
        GTEST_SKIP() << "a read-only folder is writable for root";
    fs::create_directory(path("locked"));
    // The permissions are replaced, not added to: the folder can be listed and entered, but
    // nothing can be created in it.
    fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    const ToolResult locked = run("smooth in -o locked");
    // Deleting entries from a folder needs write permission on it, so that is given back whatever
    // the run did.
    fs::permissions(path("locked"), fs::perms::owner_all);
    EXPECT_EQ(locked.code, 1);
    EXPECT_NE(locked.err.find("cannot write in locked"), std::string::npos) << locked.err;
    EXPECT_EQ(locked.err.find("smooth: "), std::string::npos) << locked.err;
}

TEST_F(Checks, StaleTemporaryFilesOfTheToolAloneAreRemoved)
{
    write("in/a.png", frame());
    fs::create_directories(path("out"));
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Only the first two have the full shape: a leading dot, ".kestimage-" and six characters
    // after it. The third has five characters, the fourth lacks the dot, and the last two are
    // ordinary files. No b.tif is among the inputs, so removal does not depend on the frames of
    // the run.
    for (const char* name : {".a.png.kestimage-AbC123", ".b.tif.kestimage-x9Y8z7", ".a.png.kestimage-AbC12",
                             "a.png.kestimage-AbC123", ".notes.txt", "keep.png"}) {
        std::ofstream(path(std::string("out/") + name)) << "left";
        // The stream above is a temporary, closed at the end of its statement. Were it still open,
        // its late flush would set the time back to now.
        fs::last_write_time(path(std::string("out/") + name), hourAgo);
    }
    // One of a run in progress beside this one: younger than the run.
    std::ofstream(path("out/.c.png.kestimage-Run123")) << "in progress";
    fs::last_write_time(path("out/.c.png.kestimage-Run123"),
                        fs::file_time_type::clock::now() + std::chrono::hours(1));
    const ToolResult r = run("smooth in -o out");
    EXPECT_EQ(r.code, 0) << r.err;
    // The exact list checks both sides at once: the two stale files are gone, the five others
    // remain, and a.png is the new output.
    EXPECT_EQ(filesIn("out"),
              (std::vector<std::string>{".a.png.kestimage-AbC12", ".c.png.kestimage-Run123", ".notes.txt",
                                        "a.png", "a.png.kestimage-AbC123", "keep.png"}));
}

TEST_F(Checks, DamagedFilesAreRefusedUnlessAcceptedAndFloatsAreNotCut)
{
    std::vector<unsigned char> jpeg;
    // Noise compresses badly, so the scan makes up most of the file and a cut at half falls inside
    // it, not in the headers.
    cv::Mat big(256, 256, CV_8UC3);
    cv::randu(big, 0, 255);
    ASSERT_TRUE(cv::imencode(".jpg", big, jpeg));
    // The scan cut at half, the end marker kept: the decoder fills the rest
    // with grey and only warns.
    std::vector<unsigned char> cut(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2));
    // FF D9 is the JPEG end-of-image marker.
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    std::ofstream(path("cut.jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(cut.data()), long(cut.size()));

    const ToolResult refused = run("flip --horizontal cut.jpg -o refused.png");
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("damaged: the JPEG decoder says \"Corrupt JPEG data"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(path("refused.png")));
    const ToolResult accepted = run("flip --horizontal cut.jpg -o accepted.png --accept-damaged");
    EXPECT_EQ(accepted.code, 0) << accepted.err;
    EXPECT_TRUE(fs::exists(path("accepted.png")));

    cv::Mat floats(8, 8, CV_32FC1);
    cv::randu(floats, 0.0f, 4.0f);
    write("float.tif", floats);
    const ToolResult cutToFit = run("flip --horizontal float.tif -o float.png");
    EXPECT_EQ(cutToFit.code, 1);
    EXPECT_NE(cutToFit.err.find("floating-point samples cannot be written to a .png"), std::string::npos)
        << cutToFit.err;
    EXPECT_FALSE(fs::exists(path("float.png")));
    // The same file goes through to a .tif, so the refusal above comes from the output format, not
    // from the input.
    EXPECT_EQ(run("flip --horizontal float.tif -o float_flipped.tif").code, 0);
}

TEST_F(Checks, LimitsNameTheirFlagAndRaisingThemReadsTheFile)
{
    // Two rows of 3000 columns, reported by the tool as width x height: 6000 pixels in all.
    cv::Mat wide(2, 3000, CV_8UC3);
    cv::randu(wide, 0, 255);
    write("wide.png", wide);
    const ToolResult refused = run("flip --horizontal wide.png -o out.png --max-side 2048");
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("too large: 3000 x 2 claimed, limit 2048 a side (--max-side)"),
              std::string::npos)
        << refused.err;
    // The flag counts in units of 1048576: 0.005 x 1048576 = 5242.88, cut to 5242, which is below
    // the 6000 pixels of the image.
    const ToolResult pixels = run("flip --horizontal wide.png -o out.png --max-pixels 0.005");
    EXPECT_NE(pixels.err.find("too large: 3000 x 2 claimed, limit 5242 pixels (--max-pixels)"),
              std::string::npos)
        << pixels.err;
    // Likewise 0.001 x 1048576 = 1048.576, cut to 1048 bytes; 18000 bytes of noise do not compress
    // to that.
    const ToolResult size = run("flip --horizontal wide.png -o out.png --max-file-size 0.001");
    EXPECT_NE(size.err.find("bytes, limit 1048 (--max-file-size)"), std::string::npos) << size.err;
    // The three refused runs share one output name, so this single check covers them all.
    EXPECT_FALSE(fs::exists(path("out.png")));
    EXPECT_EQ(run("flip --horizontal wide.png -o out.png --max-side 4096").code, 0);
}

TEST_F(Checks, AMemoryBudgetBelowOneFrameHoldsFramesBackInsteadOfFailing)
{
    for (int i = 0; i < 6; ++i)
        write("in/f" + std::to_string(i) + ".png", frame(i + 1));
    const ToolResult budget = run("smooth in -o out --jobs 4 --memory 0.0001");
    EXPECT_EQ(budget.code, 0) << budget.err;
    // The same frames without a budget serve as the reference, so a failure here ends the test
    // before the comparison.
    const ToolResult free = run("smooth in -o free --jobs 4");
    ASSERT_EQ(free.code, 0) << free.err;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "/f" + std::to_string(i) + ".png";
        // Each frame has its own seed, so outputs swapped between jobs would show up as well as
        // damaged ones.
        EXPECT_EQ(slurp(path("out" + name)), slurp(path("free" + name))) << name;
    }
}

// Whether a folder holds a temporary file of the tool's.
bool holdsTemporary(const fs::path& folder)
{
    // The folder is polled while the tool works in it, and may not exist yet. With an error code
    // instead of exceptions, that simply counts as nothing found.
    std::error_code error;
    for (fs::directory_iterator entries(folder, error), end; !error && entries != end;
         entries.increment(error))
        if (entries->path().filename().string().find(".kestimage-") != std::string::npos)
            return true;
    return false;
}

TEST_F(Checks, ASecondCtrlCRemovesTheTemporaryFilesBeforeItExits)
{
    // Large uncompressed outputs, so that their temporary files are there
    // long enough to be seen.
    cv::Mat big(1500, 2000, CV_8UC3);
    cv::randu(big, 0, 255);
    // Each image holds 1500 x 2000 x 3 = 9000000 bytes of samples.
    for (int i = 0; i < 24; ++i)
        write("in/f" + std::to_string(10 + i) + ".tif", big, {cv::IMWRITE_TIFF_COMPRESSION, 1});
    // Forked by hand because the test needs the process id to send signals while the tool is still
    // running.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // After the fork the child only redirects, changes folder and executes the tool. If that
        // fails, _exit leaves without running the test program's own exit handlers in the copy.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::chdir(dir_.c_str());
        ::execl(KESTIMAGE_TOOL, KESTIMAGE_TOOL, "flip", "--horizontal", "in", "-o", "out", "--jobs", "4",
                (char*)nullptr);
        ::_exit(127);
    }
    bool seen = false;
    // At most 200000 waits of 50 microseconds, so at least ten seconds of sleep before giving up.
    for (int waited = 0; waited < 200000 && !seen; ++waited) {
        seen = holdsTemporary(path("out"));
        if (!seen)
            ::usleep(50);
    }
    // Apart, so that the two are not merged into one pending signal.
    ::kill(child, SIGINT);
    ::usleep(1000);
    ::kill(child, SIGINT);
    // The child is signalled and waited for even when nothing was seen, so that skipping leaves no
    // process behind.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!seen)
        GTEST_SKIP() << "no temporary file was caught in progress";
    // The tool must exit by itself rather than die of the signal; 130 is the shell's convention of
    // 128 plus SIGINT's number, 2.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_FALSE(holdsTemporary(path("out"))) << ::testing::PrintToString(filesIn("out"));
}

} // namespace
