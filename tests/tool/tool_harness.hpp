// What the tool's end-to-end tests share: a scratch folder per test, image
// files in it, and the tool run there as a user runs it, its exit code and
// output kept.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

namespace kest::testing {

struct ToolResult {
    int code;
    std::string out;
    std::string err;
};

inline std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folder is removed after a test that passed and kept for one that
// failed, to look at.
class ToolFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() / ("kestimage_test_" + std::to_string(::getpid()) +
                                                         "_" + info->test_suite_name() + "_" + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        if (!HasFailure())
            std::filesystem::remove_all(dir_);
    }

    std::filesystem::path path(const std::string& name) const
    {
        return dir_ / name;
    }

    std::string write(const std::string& name, const cv::Mat& image,
                      const std::vector<int>& parameters = {}) const
    {
        const std::filesystem::path file = path(name);
        std::filesystem::create_directories(file.parent_path());
        EXPECT_TRUE(cv::imwrite(file.string(), image, parameters)) << name;
        return file.string();
    }

    cv::Mat read(const std::string& name) const
    {
        return cv::imread(path(name).string(), cv::IMREAD_UNCHANGED);
    }

    // The tool with these arguments, in the folder, without standard input.
    ToolResult run(const std::string& arguments) const
    {
        const std::filesystem::path out = path("stdout.txt"), err = path("stderr.txt");
        const std::string command = "cd '" + dir_.string() + "' && '" + KESTIMAGE_TOOL + "' " + arguments +
                                    " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    }

    std::filesystem::path dir_;
};

} // namespace kest::testing
