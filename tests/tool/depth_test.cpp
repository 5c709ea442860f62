// kestimage on 8-bit, 16-bit and float32 files, grey, colour and with alpha,
// through every operation: each file comes back at its depth and channels;
// where an operation takes the depth, nothing is said of precision and the
// levels of a faint ramp are kept; where it does not, the run says so. Then
// multi-page TIFF and float TIFF files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frame/operation.hpp"
#include "support/same_bits.hpp"
#include "tool_harness.hpp"

namespace {

using kest::testing::sameBits;
using Depths = kest::testing::ToolFolder;

const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";

std::string dashed(std::string name)
{
    for (char& c : name)
        if (c == '_')
            c = '-';
    return name;
}

std::string depthName(int depth)
{
    return depth == CV_8U ? "uint8" : depth == CV_16U ? "uint16" : "float32";
}

// A real photograph at the depth, with a faint ramp across it at 16 bits and
// float (1200 levels more than the photograph's 256: a frame that keeps its
// precision keeps far more than 256 levels); floats reach 1.5.
cv::Mat photoAt(int depth)
{
    const cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
    if (depth == CV_8U)
        return photo;
    cv::Mat ramp(photo.size(), CV_32FC3);
    for (int y = 0; y < ramp.rows; ++y)
        for (int x = 0; x < ramp.cols; ++x)
            ramp.at<cv::Vec3f>(y, x) = cv::Vec3f::all(float(2 * x));
    cv::Mat frame;
    photo.convertTo(frame, CV_32F, 200);
    frame += ramp;
    if (depth == CV_16U) {
        frame.convertTo(frame, CV_16U);
        return frame;
    }
    frame.convertTo(frame, CV_32F, 1.5 / (255 * 200 + 1200));
    return frame;
}

// The frame as grey, colour or with an alpha channel of its own depth.
cv::Mat withChannels(const cv::Mat& colour, int channels)
{
    if (channels == 3)
        return colour;
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    if (channels == 1)
        return grey;
    cv::Mat alpha(colour.size(), colour.depth());
    for (int y = 0; y < alpha.rows; ++y) {
        const double level = (y % 200) / 200.0;
        alpha.row(y).setTo(colour.depth() == CV_8U    ? 255 * level
                           : colour.depth() == CV_16U ? 65535 * level
                                                      : level);
    }
    cv::Mat four;
    cv::merge(std::vector<cv::Mat>{colour, alpha}, four);
    return four;
}

int distinctLevels(const cv::Mat& image)
{
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    cv::Mat colour = planes.front().reshape(1, 1).clone();
    cv::Mat sorted;
    cv::sort(colour, sorted, cv::SORT_EVERY_ROW | cv::SORT_ASCENDING);
    sorted.convertTo(sorted, CV_64F);
    int count = 1;
    for (int i = 1; i < sorted.cols; ++i)
        count += sorted.at<double>(0, i) != sorted.at<double>(0, i - 1);
    return count;
}

std::vector<nlohmann::json> records(const std::string& out)
{
    std::vector<nlohmann::json> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '{') {
            nlohmann::json record = nlohmann::json::parse(line);
            if (!record.contains("summary"))
                found.push_back(record);
        }
    return found;
}

TEST_F(Depths, EveryOperationGivesBackTheDepthAndChannelsItTook)
{
    const int depths[] = {CV_8U, CV_16U, CV_32F};
    const int channelCounts[] = {1, 3, 4};
    // A flat of gains 1 for apply-gain: a colour map, which grey frames take
    // by its green channel.
    write("flat.png", cv::Mat(400, 600, CV_8UC3, cv::Scalar(200, 200, 200)));
    ASSERT_EQ(run("calibrate --flat flat.png -o gain.tiff").code, 0);
    for (const int depth : depths) {
        const cv::Mat colour = photoAt(depth);
        std::string inputs;
        for (const int channels : channelCounts) {
            const std::string name = depthName(depth) + "_" + std::to_string(channels) + ".tif";
            // Uncompressed: OpenCV's default for float colour is a lossy coding.
            write(name, withChannels(colour, channels), {cv::IMWRITE_TIFF_COMPRESSION, 1});
            inputs += " " + name;
        }
        for (const kest::Operation& operation : kest::operations()) {
            const std::string subcommand = dashed(operation.name);
            SCOPED_TRACE(subcommand + " on " + depthName(depth));
            const std::string out = "out_" + operation.name + "_" + depthName(depth);
            std::string arguments = subcommand;
            if (operation.name == "apply_gain")
                arguments += " gain.tiff";
            if (operation.name == "flip")
                arguments += " --vertical";
            if (operation.name == "tone")
                arguments += " --gamma 0.8";
            const kest::testing::ToolResult r = run(arguments + inputs + " -o " + out + " --json");
            const bool reducedSaid = r.err.find("precision reduced") != std::string::npos;
            const std::vector<nlohmann::json> found = records(r.out);
            ASSERT_EQ(found.size(), 3u) << r.out << r.err;
            for (const nlohmann::json& record : found) {
                const std::string input = record["input"];
                SCOPED_TRACE(input);
                const cv::Mat in = read(input);
                if (record["result"] != "done") {
                    // Gain maps go to 8- and 16-bit samples: a float frame
                    // is refused by its depth, not scaled silently.
                    EXPECT_TRUE(operation.name == "apply_gain" && depth == CV_32F) << record.dump();
                    EXPECT_NE(record.value("reason", "").find("32-bit"), std::string::npos) << record.dump();
                    continue;
                }
                EXPECT_EQ(record["samples"], depthName(depth));
                const bool reduced = record.value("precision_reduced", false);
                if (reduced) {
                    EXPECT_TRUE(reducedSaid) << "the run says what the record says: " << r.err;
                }
                if (depth == CV_8U || operation.takesDepth(depth)) {
                    EXPECT_FALSE(reduced) << "the depth is taken: no precision is lost";
                }
                if (!operation.resultLikeInput)
                    continue;
                const cv::Mat result = read(out + "/" + input);
                ASSERT_FALSE(result.empty());
                EXPECT_EQ(result.depth(), in.depth());
                EXPECT_EQ(result.channels(), in.channels());
                if (depth != CV_8U && !reduced) {
                    EXPECT_GT(distinctLevels(result), 1000) << "nothing said of precision, so none is lost";
                }
                if (reduced) {
                    EXPECT_LE(distinctLevels(result), 256);
                }
                if (depth == CV_32F) {
                    cv::Mat nan;
                    cv::compare(result, result, nan, cv::CMP_NE);
                    EXPECT_EQ(cv::countNonZero(nan.reshape(1)), 0);
                    double high = 0;
                    cv::minMaxLoc(result.reshape(1), nullptr, &high);
                    EXPECT_GT(high, 1.0) << "floats above 1 stay above 1";
                }
                // Alpha set aside comes back as it was.
                if (in.channels() == 4 && (operation.input == kest::InputForm::Colour ||
                                           operation.input == kest::InputForm::Planes)) {
                    cv::Mat before, after;
                    cv::extractChannel(in, before, 3);
                    cv::extractChannel(result, after, 3);
                    EXPECT_TRUE(sameBits(before, after));
                }
            }
        }
    }
}

TEST_F(Depths, SixteenBitsToJpegSayItIsWrittenAtEightBits)
{
    write("deep.png", photoAt(CV_16U));
    const kest::testing::ToolResult r = run("flip --horizontal deep.png -o flat.jpg");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("written at 8 bits"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("precision reduced"), std::string::npos) << r.err;
    EXPECT_EQ(read("flat.jpg").depth(), CV_8U);
}

TEST_F(Depths, EveryPageOfAMultiPageTiffIsCorrected)
{
    const cv::Mat first = photoAt(CV_16U);
    cv::Mat second;
    cv::flip(first, second, 0);
    ASSERT_TRUE(cv::imwritemulti(path("pages.tif").string(), std::vector<cv::Mat>{first, second}));
    write("first.tif", first);
    write("second.tif", second);
    const kest::testing::ToolResult r = run("smooth pages.tif first.tif second.tif -o out --json");
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<cv::Mat> pages;
    ASSERT_TRUE(cv::imreadmulti(path("out/pages.tif").string(), pages, cv::IMREAD_UNCHANGED));
    ASSERT_EQ(pages.size(), 2u);
    // Each page as the file of that page alone.
    EXPECT_TRUE(sameBits(pages[0], read("out/first.tif")));
    EXPECT_TRUE(sameBits(pages[1], read("out/second.tif")));
    const std::vector<nlohmann::json> found = records(r.out);
    for (const nlohmann::json& record : found)
        if (record["input"] == "pages.tif") {
            EXPECT_EQ(record["pages"].size(), 2u) << record.dump();
        }

    // Refused by name where the pages cannot go: no output either way.
    const struct {
        const char* arguments;
        const char* said;
    } refused[] = {
        {"smooth pages.tif -o pages.png", "a .png file holds one frame"},
        {"spectrum pages.tif -o spectrum.tif", "spectrum makes one picture of each frame"},
        {"flatfield pages.tif -o flat.tif --save-gain gain.tiff", "--save-gain keeps one map a file"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.arguments);
        const kest::testing::ToolResult no = run(c.arguments);
        EXPECT_EQ(no.code, 1);
        EXPECT_NE(no.err.find("a TIFF of 2 pages"), std::string::npos) << no.err;
        EXPECT_NE(no.err.find(c.said), std::string::npos) << no.err;
    }
    EXPECT_FALSE(std::filesystem::exists(path("pages.png")));
    EXPECT_FALSE(std::filesystem::exists(path("flat.tif")));
}

TEST_F(Depths, FloatTiffComesBackBitForBit)
{
    // Values a lossy or 8-bit coding would change: negative, above 1, tiny.
    cv::Mat frame(40, 60, CV_32FC3);
    cv::randu(frame, cv::Scalar::all(-2), cv::Scalar::all(3));
    frame.at<cv::Vec3f>(0, 0) = cv::Vec3f(1e-30f, 65535.5f, -0.0f);
    write("float.tif", frame, {cv::IMWRITE_TIFF_COMPRESSION, 1});
    // OpenCV writes float64 TIFF of one channel only.
    cv::Mat doubled;
    cv::extractChannel(frame, doubled, 0);
    doubled.convertTo(doubled, CV_64F);
    doubled.at<double>(1, 1) = 1.0 / 3;
    doubled.at<double>(1, 2) = 1e300;
    write("double.tif", doubled, {cv::IMWRITE_TIFF_COMPRESSION, 1});
    ASSERT_EQ(read("double.tif").depth(), CV_64F);

    kest::testing::ToolResult r = run("flip --vertical float.tif double.tif -o once");
    ASSERT_EQ(r.code, 0) << r.err;
    r = run("flip --vertical once/float.tif once/double.tif -o twice");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(sameBits(read("twice/float.tif"), frame));
    // float64 samples are written as the float32 they round to.
    cv::Mat single;
    doubled.convertTo(single, CV_32F);
    EXPECT_EQ(read("once/double.tif").depth(), CV_32F);
    EXPECT_TRUE(sameBits(read("twice/double.tif"), single));
}

} // namespace
