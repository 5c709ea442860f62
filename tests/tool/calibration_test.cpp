// kestimage's calibration workflow end to end: calibrate from flats and darks
// or by estimate, gain map files read back bit for bit, apply-gain at the
// frame's own depth, the refusals, and the preview.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "calibration/calibration.hpp"
#include "estimate/estimate.hpp"
#include "flatfield/flatfield.hpp"

#include "support/same_bits.hpp"
#include "tool_harness.hpp"

namespace fs = std::filesystem;

namespace {

using kest::testing::sameBits;

using Outcome = kest::testing::ToolResult;
using kest::testing::slurp;

// Illumination falling off from the centre to `corner` of it in the corners.
cv::Mat vignetting(cv::Size size, double corner)
{
    // Kept in double and unrounded, so that the one rounding happens in lit, at the depth of the
    // frame being made.
    cv::Mat fall(size, CV_64F);
    const double cx = size.width / 2.0, cy = size.height / 2.0;
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            // The squared distance of the pixel's centre from the middle, as a share of the image
            // corner's. The 0.5 makes the falloff symmetric. In a 40 x 30 field pixel (0, 0) is
            // 19.5 and 14.5 away, so r2 = 590.5 / 625 = 0.945, and with corner 0.6 its light is 1
            // - 0.4 x 0.945 = 0.622.
            const double r2 =
                ((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy)) / (cx * cx + cy * cy);
            fall.at<double>(y, x) = 1 - (1 - corner) * r2;
        }
    return fall;
}

// levels (one per channel) times the illumination, rounded to `depth`, with
// a little noise.
cv::Mat lit(const cv::Mat& fall, const cv::Scalar& levels, int depth, unsigned seed)
{
    cv::Mat planes[3];
    // The seed alone decides the noise: two frames with the same light, levels, depth and seed are
    // equal, which the test of suspect flats relies on.
    cv::RNG rng(seed);
    for (int c = 0; c < 3; ++c) {
        cv::Mat noise(fall.size(), CV_64F);
        // The noise scales with the level, its deviation being a 400th of it: half a level at 200
        // in 8 bits, 75 at 30000 in 16 bits.
        rng.fill(noise, cv::RNG::NORMAL, 0, levels[c] / 400);
        cv::Mat plane = fall * levels[c] + noise;
        // convertTo rounds to the nearest level and saturates, so noise cannot wrap a bright
        // sample round to black.
        plane.convertTo(planes[c], depth);
    }
    cv::Mat frame;
    cv::merge(planes, 3, frame);
    return frame;
}

// Fixture of the tests below. The helpers run, read, write and path come from ToolFolder, so each
// test writes its frames, runs kestimage on them by name and reads back what the tool wrote.
class Calibration : public kest::testing::ToolFolder
{
protected:
    // A float map written as a raw TIFF, whatever its gains.
    void writeMap(const std::string& name, const cv::Mat& gain) const
    {
        write(name, gain, {cv::IMWRITE_TIFF_COMPRESSION, 1});
    }

    nlohmann::json sidecar(const std::string& name) const
    {
        // Text that is no JSON makes parse throw, which fails the test that asked for the sidecar.
        return nlohmann::json::parse(slurp(path(name)));
    }
};

// The library's two-point map of an 8-bit colour frame.
cv::Mat libraryMap(cv::Mat frame)
{
    cv::Mat gain(frame.size(), CV_32FC3);
    CKestImage object;
    // The method gets bare pointers and no row step, so frame and map must both be continuous. The
    // check is EXPECT because a fatal assertion cannot stand in a function that returns a value.
    EXPECT_EQ(object.Pt2FlatFielding(frame.data, gain.ptr<float>(), frame.cols, frame.rows, 3), 1);
    return gain;
}

TEST_F(Calibration, OneFlatGivesTheLibrarysMapAndApplyingItIsFrameTimesMap)
{
    // A width of 61 gives rows of 183 bytes, no multiple of 4, so a mistake about row padding
    // would shift the result.
    const cv::Mat fall = vignetting({61, 47}, 0.6);
    const cv::Mat flat = lit(fall, {150, 210, 180}, CV_8U, 1);
    cv::Mat frame = lit(fall, {120, 250, 60}, CV_8U, 2);
    // The disc is in the frame but not in the flat: the map must come from the flat alone and
    // leave the scene's own colours in place.
    cv::circle(frame, {20, 20}, 9, cv::Scalar(30, 90, 250), cv::FILLED);
    write("flat.png", flat);
    write("frame.png", frame);

    Outcome r = run("calibrate --flat flat.png -o gain.tiff --json");
    ASSERT_EQ(r.code, 0) << r.err;
    const cv::Mat expected = libraryMap(flat);
    EXPECT_TRUE(sameBits(read("gain.tiff"), expected)) << "the map reads back bit for bit";
    // With --json the tool prints the same document that it puts beside the map.
    EXPECT_EQ(nlohmann::json::parse(r.out), sidecar("gain.json"));

    r = run("apply-gain gain.tiff frame.png -o out.png");
    ASSERT_EQ(r.code, 0) << r.err;
    cv::Mat corrected(frame.size(), CV_8UC3);
    // One index runs over all samples, which works because neither matrix has gaps between rows.
    // saturate_cast rounds to the nearest level and clamps, and the tool has to do exactly the
    // same for the bits to agree.
    for (size_t i = 0; i < frame.total() * 3; ++i)
        corrected.data[i] = cv::saturate_cast<unsigned char>(frame.data[i] * expected.ptr<float>()[i]);
    EXPECT_TRUE(sameBits(read("out.png"), corrected));
}

TEST_F(Calibration, MastersAverageFlatsAndDarksAtSixteenBits)
{
    const cv::Mat fall = vignetting({40, 30}, 0.6);
    std::vector<cv::Mat> flats, darks;
    std::string arguments = "calibrate -o gain.tiff --flat";
    for (int k = 0; k < 3; ++k) {
        // The flats share light and levels and differ only in their noise, so the average matters
        // to the result: the map of any single one would not match bit for bit.
        flats.push_back(lit(fall, {30000, 42000, 36000}, CV_16U, 10 + k));
        write("flat" + std::to_string(k) + ".tif", flats.back());
        arguments += " flat" + std::to_string(k) + ".tif";
    }
    arguments += " --dark";
    for (int k = 0; k < 2; ++k) {
        // Blue is 300 and 301, red is 0 and 100: the two darks differ, so the map shows whether
        // both went into the average.
        darks.push_back(cv::Mat(fall.size(), CV_16UC3, cv::Scalar(300 + k, 500, 100 * k)));
        write("dark" + std::to_string(k) + ".tif", darks.back());
        arguments += " dark" + std::to_string(k) + ".tif";
    }
    const Outcome r = run(arguments);
    ASSERT_EQ(r.code, 0) << r.err;

    // The expected map is built in the tool's order: average the flats, average the darks,
    // subtract, and only then make gains.
    cv::Mat master = kest::averageFrames(flats);
    kest::subtractDark(master, kest::averageFrames(darks));
    const cv::Mat gain = read("gain.tiff");
    EXPECT_TRUE(sameBits(gain, kest::twoPointGainMap(master)));

    const nlohmann::json side = sidecar("gain.json");
    EXPECT_EQ(side["format_version"], 1);
    EXPECT_EQ(side["made_by"], "flat");
    EXPECT_EQ(side["flats"], 3);
    EXPECT_EQ(side["darks"], 2);
    EXPECT_EQ(side["width"], 40);
    EXPECT_EQ(side["height"], 30);
    EXPECT_EQ(side["channels"], 3);
    // The flats come first and the darks after them, each in the order of the command line, so
    // with three flats index 4 is the second dark.
    ASSERT_EQ(side["sources"].size(), 5u);
    EXPECT_EQ(side["sources"][4], nlohmann::json({{"role", "dark"},
                                                  {"file", "dark1.tif"},
                                                  {"width", 40},
                                                  {"height", 30},
                                                  {"channels", 3},
                                                  {"depth", 16}}));
    // The targets are the channel means after the dark has been subtracted, not those of the flats
    // as read. Channel 0 is blue and channel 2 is red.
    const cv::Scalar means = cv::mean(master);
    EXPECT_EQ(side["targets"]["blue"], means[0]);
    EXPECT_EQ(side["targets"]["red"], means[2]);
    double low, high;
    // minMaxLoc finds its extremes in one channel only, so the three are laid out as one. The
    // range therefore covers the whole map, not each channel.
    cv::minMaxLoc(gain.reshape(1), &low, &high);
    EXPECT_EQ(side["gain_range"]["min"], low);
    EXPECT_EQ(side["gain_range"]["max"], high);
}

TEST_F(Calibration, SixteenBitFramesStaySixteenBitWithTheExpectedValues)
{
    // Flat channel means 30000 (blue: 20000 and 40000), 3000, 1000.
    cv::Mat flat(1, 2, CV_16UC3);
    flat.at<cv::Vec3w>(0, 0) = {20000, 3000, 500};
    flat.at<cv::Vec3w>(0, 1) = {40000, 3000, 1500};
    cv::Mat frame(1, 2, CV_16UC3);
    // Blue 10001 x 1.5 = 15001.5 becomes 15002, green stays at the top of the scale with a gain of
    // 1, and red 100 x 2 is 200.
    frame.at<cv::Vec3w>(0, 0) = {10001, 65535, 100};
    frame.at<cv::Vec3w>(0, 1) = {50000, 7, 3};
    const cv::Mat dark(1, 2, CV_16UC3, cv::Scalar(1, 0, 200));
    write("flat.tif", flat);
    write("frame.png", frame);
    write("dark.png", dark);
    ASSERT_EQ(run("calibrate --flat flat.tif -o gain.tiff").code, 0);
    Outcome r = run("apply-gain gain.tiff frame.png -o out.png");
    ASSERT_EQ(r.code, 0) << r.err;
    const cv::Mat out = read("out.png");
    ASSERT_EQ(out.type(), CV_16UC3);
    // Gains 1.5 / 0.75, 1 / 1, 2 / 0.6667: rounded half to even, saturated.
    EXPECT_EQ(out.at<cv::Vec3w>(0, 0), cv::Vec3w(15002, 65535, 200));
    // 50000 x 0.75 = 37500, 7 x 1 = 7 and 3 x 0.6667 = 2.
    EXPECT_EQ(out.at<cv::Vec3w>(0, 1), cv::Vec3w(37500, 7, 2));

    r = run("apply-gain gain.tiff frame.png -o dark_out.png --dark dark.png");
    ASSERT_EQ(r.code, 0) << r.err;
    const cv::Mat darkOut = read("dark_out.png");
    // The dark comes off before the gain: (10001 - 1) x 1.5 = 15000. Red is 100 - 200, below zero,
    // and ends at 0 instead of wrapping to a large value.
    EXPECT_EQ(darkOut.at<cv::Vec3w>(0, 0), cv::Vec3w(15000, 65535, 0));
    // (50000 - 1) x 0.75 = 37499.25, stored as 37499. Taking the dark off after the gain would
    // give 37499 here too, but 15001 for the first pixel's blue.
    EXPECT_EQ(darkOut.at<cv::Vec3w>(0, 1), cv::Vec3w(37499, 7, 0));
}

TEST_F(Calibration, GreyAndAlphaFramesTakeTheMapThatFits)
{
    const cv::Mat fall = vignetting({32, 24}, 0.6);
    const cv::Mat colourFlat = lit(fall, {150, 200, 180}, CV_8U, 3);
    cv::Mat greyFlat;
    // Channel 1 is green, so the grey flat is exactly the green plane of the colour flat.
    cv::extractChannel(colourFlat, greyFlat, 1);
    write("colour_flat.png", colourFlat);
    write("grey_flat.png", greyFlat);
    cv::Mat frame = lit(fall, {100, 120, 140}, CV_8U, 4);
    cv::Mat greyFrame;
    cv::extractChannel(frame, greyFrame, 1);
    cv::Mat alpha(frame.size(), CV_8U);
    // Random alpha, so that a gain applied to the fourth channel, or alpha reset to opaque, could
    // not pass unseen.
    cv::randu(alpha, 0, 256);
    cv::Mat withAlpha;
    cv::merge(std::vector<cv::Mat>{frame, alpha}, withAlpha);
    write("grey.png", greyFrame);
    write("alpha.png", withAlpha);
    ASSERT_EQ(run("calibrate --flat grey_flat.png -o grey_gain.tiff").code, 0);
    ASSERT_EQ(run("calibrate --flat colour_flat.png -o colour_gain.tiff").code, 0);
    const cv::Mat greyGain = read("grey_gain.tiff");
    ASSERT_EQ(greyGain.type(), CV_32FC1);
    EXPECT_TRUE(sameBits(greyGain, kest::twoPointGainMap(greyFlat)));

    Outcome r = run("apply-gain grey_gain.tiff grey.png -o grey_out.png");
    ASSERT_EQ(r.code, 0) << r.err;
    // applyGainMap changes its frame in place. The clone keeps greyFrame as it was for the second
    // comparison below.
    cv::Mat expected = greyFrame.clone();
    kest::applyGainMap(expected, greyGain);
    EXPECT_TRUE(sameBits(read("grey_out.png"), expected));

    // A grey frame and a colour map: the green channel, with a word about it.
    r = run("apply-gain colour_gain.tiff grey.png -o green_out.png");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("green channel"), std::string::npos) << r.err;
    cv::Mat green;
    cv::extractChannel(libraryMap(colourFlat), green, 1);
    expected = greyFrame.clone();
    kest::applyGainMap(expected, green);
    EXPECT_TRUE(sameBits(read("green_out.png"), expected));

    r = run("apply-gain colour_gain.tiff alpha.png -o alpha_out.png");
    ASSERT_EQ(r.code, 0) << r.err;
    // The three colour channels are corrected without the alpha, which is merged back afterwards;
    // a three-channel map has no gain for it.
    expected = frame.clone();
    kest::applyGainMap(expected, libraryMap(colourFlat));
    cv::merge(std::vector<cv::Mat>{expected, alpha}, expected);
    EXPECT_TRUE(sameBits(read("alpha_out.png"), expected)) << "alpha is put back as it was";
}

TEST_F(Calibration, MapsThatDoNotFitOrCannotBeTrustedAreRefused)
{
    const cv::Mat fall = vignetting({32, 24}, 0.6);
    write("flat.png", lit(fall, {150, 200, 180}, CV_8U, 5));
    write("frame.png", lit(fall, {100, 120, 140}, CV_8U, 6));
    write("small.png", cv::Mat(12, 16, CV_8UC3, cv::Scalar(9, 9, 9)));
    write("grey_flat.png", cv::Mat(24, 32, CV_8UC1, cv::Scalar(100)));
    ASSERT_EQ(run("calibrate --flat flat.png -o gain.tiff").code, 0);
    ASSERT_EQ(run("calibrate --flat grey_flat.png -o grey.tiff").code, 0);
    const cv::Mat good = read("gain.tiff");
    // The sidecar is kept as text, so that a case can put it back unchanged or patch single keys
    // of it.
    const std::string goodSidecar = slurp(path("gain.json"));

    // Each case damages a copy of the map or its sidecar.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Only one sample changes, row 3, column 5, channel 1, which is why the messages must name x
    // 5, y 3 and green. The clone matters: good is shared by the other cases.
    const auto withGain = [&](float value) {
        cv::Mat bad = good.clone();
        bad.at<cv::Vec3f>(3, 5)[1] = value;
        return bad;
    };
    const std::string tiff = slurp(path("gain.tiff"));
    // merge_patch replaces the named keys and leaves the others. The cases with a gain of 1e30 or
    // 1e-30 also patch gain_range, so that sidecar and map agree and the size of the gain is what
    // gets reported; without that the mismatch itself is an error, as the case with a gain of 5
    // shows.
    const auto patched = [&](const nlohmann::json& patch) {
        nlohmann::json side = nlohmann::json::parse(goodSidecar);
        side.merge_patch(patch);
        return side.dump();
    };
    // A case supplies its map either as a matrix, written as a float TIFF, or as raw bytes, for
    // files that are cut short or are no float map. An empty sidecar means that none is written,
    // and each string in said must occur in the error text.
    struct Case {
        const char* name;
        cv::Mat map;         // written as bad.tiff; empty: the bytes below
        std::string bytes;   // bad.tiff as raw bytes
        std::string sidecar; // bad.json; empty: none
        const char* frame;
        std::vector<std::string> said;
    } cases[] = {
        {"map of another size",
         good,
         {},
         goodSidecar,
         "small.png",
         {"32 x 24 with 3 channels", "16 x 12 with 3 channels"}},
        {"grey map, colour frame",
         {},
         slurp(path("grey.tiff")),
         slurp(path("grey.json")),
         "frame.png",
         {"with 1 channel", "with 3 channels"}},
        {"no sidecar", good, {}, {}, "frame.png", {"bad.json", "missing"}},
        {"sidecar not JSON", good, {}, "{\"format\": ", "frame.png", {"bad.json", "not valid JSON"}},
        {"sidecar of something else",
         good,
         {},
         "{\"format\": \"other\"}",
         "frame.png",
         {"bad.json", "not the sidecar"}},
        {"sidecar of a later version",
         good,
         {},
         patched({{"format_version", 2}}),
         "frame.png",
         {"format version 2"}},
        {"sidecar of another size", good, {}, patched({{"width", 33}}), "frame.png", {"33 x 24", "32 x 24"}},
        {"sidecar of another map", withGain(5.0f), {}, goodSidecar, "frame.png", {"describes another map"}},
        {"NaN gain", withGain(nan), {}, goodSidecar, "frame.png", {"NaN at x 5, y 3, green"}},
        {"infinite gain", withGain(inf), {}, goodSidecar, "frame.png", {"infinite at x 5, y 3"}},
        {"zero gain", withGain(0.0f), {}, goodSidecar, "frame.png", {"0 at x 5, y 3"}},
        {"negative gain", withGain(-2.0f), {}, goodSidecar, "frame.png", {"negative (-2)"}},
        {"gain far too high",
         withGain(1e30f),
         {},
         patched({{"gain_range", {{"max", 1e30f}}}}),
         "frame.png",
         {"1e+30 (outside 1e-05 .. 100000) at x 5, y 3"}},
        {"gain far too low",
         withGain(1e-30f),
         {},
         patched({{"gain_range", {{"min", 1e-30f}}}}),
         "frame.png",
         {"(outside 1e-05 .. 100000) at x 5, y 3"}},
        {"sidecar width beyond an int",
         good,
         {},
         patched({{"width", 4294967936ull}}),
         "frame.png",
         {"bad.json", "\"width\": 4294967936 is outside"}},
        {"sidecar width negative",
         good,
         {},
         patched({{"width", -32}}),
         "frame.png",
         {"\"width\": -32 is outside"}},
        {"truncated map", {}, tiff.substr(0, tiff.size() * 2 / 3), goodSidecar, "frame.png", {"bad.tiff"}},
        {"8-bit TIFF as map", {}, slurp(path("grey_flat.png")), goodSidecar, "frame.png", {"bad.tiff"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the last case left has to go first: an old bad.json would give the case without a
        // sidecar one after all, and an old out.png would look like output of this run.
        fs::remove(path("bad.json"));
        fs::remove(path("out.png"));
        // The matrix wins if it has samples. A case that gives only bytes leaves it empty and has
        // them copied to disk as they are, in binary mode so that none is translated.
        if (!c.map.empty())
            writeMap("bad.tiff", c.map);
        else
            std::ofstream(path("bad.tiff"), std::ios::binary) << c.bytes;
        if (!c.sidecar.empty())
            std::ofstream(path("bad.json")) << c.sidecar;
        const Outcome r = run(std::string("apply-gain bad.tiff ") + c.frame + " -o out.png");
        EXPECT_NE(r.code, 0);
        for (const std::string& words : c.said)
            EXPECT_NE(r.err.find(words), std::string::npos) << "missing \"" << words << "\" in: " << r.err;
        // A refusal must come before the output is opened, or a damaged map would leave a file
        // that looks like a result.
        EXPECT_FALSE(fs::exists(path("out.png")));
    }

    // A folder where the sidecar should be is named as what it is.
    fs::remove(path("bad.json"));
    fs::create_directory(path("bad.json"));
    writeMap("bad.tiff", good);
    const Outcome r = run("apply-gain bad.tiff frame.png -o out.png");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("bad.json: is not a file (a folder?)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.png")));
}

TEST_F(Calibration, SuspectFlatsAreNamedAndStrictRefusesThem)
{
    const cv::Mat fall = vignetting({32, 24}, 0.6);
    write("flat.png", lit(fall, {150, 200, 180}, CV_8U, 5));
    write("dark.png", lit(fall, {8, 8, 8}, CV_8U, 6));
    // The same seed as flat.png, so the two frames differ only in the two pixels set next.
    cv::Mat dead = lit(fall, {150, 200, 180}, CV_8U, 5);
    // Two dark pixels of three channels make the six samples of the message. The channel means are
    // about 130, 173 and 156, so a level of 1 needs a gain of at least 130, and even the 3 in
    // green needs about 58.
    dead.at<cv::Vec3b>(4, 4) = {1, 1, 1};
    dead.at<cv::Vec3b>(9, 2) = {2, 3, 2};
    write("dead.png", dead);
    const struct {
        const char* name;
        const char* arguments;
        const char* said; // empty: no warning
        int code;         // without --strict: swapped frames leave no light to make gains of
    } cases[] = {
        {"a good flat and dark", "--flat flat.png --dark dark.png", "", 0},
        {"flat and dark swapped", "--flat dark.png --dark flat.png", "no brighter than the darks", 1},
        {"dead samples", "--flat dead.png", "6 samples have gains above 10", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // calibrate refuses to replace a file without --force, so the map and sidecar of the last
        // case must be gone before the next run.
        fs::remove(path("gain.tiff"));
        fs::remove(path("gain.json"));
        const Outcome warned = run(std::string("calibrate ") + c.arguments + " -o gain.tiff");
        // The strict run writes to a name of its own, so that the checks for missing files cannot
        // be confused by the map of the run without --strict.
        const Outcome strict = run(std::string("calibrate --strict ") + c.arguments + " -o strict.tiff");
        // An empty text marks the case that must raise no warning. There --strict has to succeed
        // as well, and its files are removed so that the next case finds the name free.
        if (!*c.said) {
            EXPECT_EQ(warned.code, 0) << warned.err;
            EXPECT_EQ(warned.err.find("warning"), std::string::npos) << warned.err;
            EXPECT_EQ(strict.code, 0) << strict.err;
            fs::remove(path("strict.tiff"));
            fs::remove(path("strict.json"));
            continue;
        }
        EXPECT_EQ(warned.code, c.code) << warned.err;
        // Position 0: the warning must be the first thing on the error stream, ahead of any other
        // message.
        EXPECT_EQ(warned.err.find("warning: "), 0u) << warned.err;
        EXPECT_NE(warned.err.find(c.said), std::string::npos) << warned.err;
        EXPECT_NE(strict.code, 0);
        EXPECT_NE(strict.err.find(c.said), std::string::npos) << strict.err;
        // Both files are checked: --strict may leave neither a map nor a sidecar without one.
        EXPECT_FALSE(fs::exists(path("strict.tiff")));
        EXPECT_FALSE(fs::exists(path("strict.json")));
    }
}

TEST_F(Calibration, AFrameNamedInBytesThatAreNoUtf8GivesTheMapWithItsSidecar)
{
    const cv::Mat fall = vignetting({32, 24}, 0.6);
    // The byte 0xff cannot occur in UTF-8, but JSON text has to be UTF-8, so the name cannot go
    // into the sidecar as it is.
    write("flat\xff.png", lit(fall, {150, 200, 180}, CV_8U, 5));
    // The shell's printf makes the same byte from its octal form, 377, so the command line itself
    // stays plain ASCII.
    const Outcome r = run("calibrate --flat \"$(printf 'flat\\377.png')\" -o gain.tiff --json");
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(fs::exists(path("gain.tiff")));
    const nlohmann::json side = sidecar("gain.json");
    // The expected name holds a backslash, an x and two letters f: the byte is spelled out instead
    // of dropped, in the sidecar and in the printed document alike.
    EXPECT_EQ(side["sources"][0]["file"], "flat\\xff.png");
    EXPECT_EQ(nlohmann::json::parse(r.out)["sources"][0]["file"], "flat\\xff.png");
}

TEST_F(Calibration, CalibrateRefusesFramesThatDoNotMatchAndOutputsItWouldLose)
{
    write("a.png", cv::Mat(24, 32, CV_8UC3, cv::Scalar(100, 100, 100)));
    write("b.png", cv::Mat(24, 30, CV_8UC3, cv::Scalar(100, 100, 100)));
    write("deep.png", cv::Mat(24, 32, CV_16UC3, cv::Scalar(100, 100, 100)));
    // Green is 0 throughout, so its mean is 0 and no gain can be made for it; blue and red alone
    // would be usable.
    write("black.png", cv::Mat(24, 32, CV_8UC3, cv::Scalar(100, 0, 100)));
    // An 8-bit grey image under a map's name. Its type tells below whether the file was left alone
    // or replaced by a float map.
    write("existing.tiff", cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)));
    const struct {
        const char* arguments;
        std::vector<std::string> said;
    } cases[] = {
        {"--flat a.png b.png -o gain.tiff", {"b.png is 30 x 24 with 3 channels", "a.png is 32 x 24"}},
        {"--flat a.png --dark deep.png -o gain.tiff", {"deep.png", "16-bit", "8-bit"}},
        {"--flat black.png -o gain.tiff", {"green", "no map written"}},
        {"--flat a.png -o gain.png", {"TIFF"}},
        {"--flat a.png -o existing.tiff", {"existing.tiff exists", "--force"}},
        {"--flat a.png -o a.tiff --preview a.png", {"one of the inputs"}},
        {"--flat a.png --estimate b.png -o gain.tiff", {"either --flat"}},
        {"--flat missing.png -o gain.tiff", {"missing.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome r = run(std::string("calibrate ") + c.arguments);
        EXPECT_NE(r.code, 0);
        for (const std::string& words : c.said)
            EXPECT_NE(r.err.find(words), std::string::npos) << "missing \"" << words << "\" in: " << r.err;
        // This holds for the cases with other output names too, so no refused call may leave a map
        // under the usual name.
        EXPECT_FALSE(fs::exists(path("gain.tiff")));
    }
    EXPECT_EQ(read("existing.tiff").type(), CV_8UC1) << "not overwritten";
    EXPECT_EQ(run("calibrate --flat a.png -o existing.tiff --force").code, 0);
    EXPECT_EQ(read("existing.tiff").type(), CV_32FC3);

    // A folder of flats that holds the outputs of a run before: they are no flats.
    fs::create_directories(path("flats"));
    write("flats/a.png", cv::Mat(24, 32, CV_8UC3, cv::Scalar(100, 100, 100)));
    write("flats/b.png", cv::Mat(24, 32, CV_8UC3, cv::Scalar(110, 100, 100)));
    // The first pass finds only the two flats. The second finds gain.tiff and the preview gain.png
    // among them and needs --force to replace them; counting either as a flat would give more than
    // 2 or stop on a frame that does not match.
    for (const char* again : {"", " --force"}) {
        SCOPED_TRACE(again);
        const Outcome r =
            run(std::string("calibrate --flat flats -o flats/gain.tiff --preview flats/gain.png") + again);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(sidecar("flats/gain.json")["flats"], 2);
    }
}

TEST_F(Calibration, OneFrameIsEstimatedByItsFlatFieldingAndSaysWhenThatIsUnreliable)
{
    const cv::Mat fall = vignetting({160, 120}, 0.6);
    cv::Mat frame = lit(fall, {200, 190, 210}, CV_8U, 20);
    cv::circle(frame, {30, 40}, 14, cv::Scalar(60, 140, 90), cv::FILLED);
    write("f0.png", frame);
    // The library's own estimate for one frame, which the tool's map must match bit for bit. PNG
    // loses nothing, so both work from the same pixels.
    const auto flatFielding = [](cv::Mat colour) {
        cv::Mat gain(colour.size(), CV_32FC3);
        CKestImage object;
        EXPECT_EQ(object.DFTFlatFielding(colour.data, gain.ptr<float>(), colour.cols, colour.rows, 3), 1);
        return gain;
    };
    Outcome r = run("calibrate --estimate f0.png -o one.tiff --preview one.png");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(sameBits(read("one.tiff"), flatFielding(frame)));
    const nlohmann::json estimate = sidecar("one.json")["estimate"];
    EXPECT_EQ(sidecar("one.json")["made_by"], "estimate");
    EXPECT_EQ(estimate["fit"], "one frame");
    EXPECT_EQ(estimate["frames"], 1);
    EXPECT_GT(estimate["explained"].get<double>(), 0.5) << "a lit, mostly empty field is mostly light";
    EXPECT_NE(r.err.find("from 1 frame is rough"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unreliable"), std::string::npos) << r.err;
    // Brightness per frame and a dark field belong to the fit over several frames. A single frame
    // without a dark must leave neither file behind.
    EXPECT_FALSE(fs::exists(path("one.brightness.json")));
    EXPECT_FALSE(fs::exists(path("one.dark.tiff")));
    const cv::Mat preview = read("one.png");
    EXPECT_EQ(preview.type(), CV_8UC3);
    // apply-gain writes the same preview of the map it applies.
    r = run("apply-gain one.tiff f0.png -o out.png --preview again.png");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(sameBits(read("again.png"), preview));

    // A frame whose scene is all texture: the map follows the scene, and the
    // tool says so.
    cv::Mat busy(120, 160, CV_8UC3);
    // Random samples blurred with a deviation of 6 pixels turn into smooth blotches that resemble
    // uneven light, which is what misleads an estimate from one frame.
    cv::RNG(7).fill(busy, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(busy, busy, {0, 0}, 6);
    // The blur pulls the samples towards their mean, so the contrast is stretched again to
    // 20..250; without this the blotches would be faint.
    cv::normalize(busy, busy, 20, 250, cv::NORM_MINMAX);
    write("busy.png", busy);
    r = run("calibrate --estimate busy.png -o busy.tiff");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("unreliable"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--estimate FRAME..., 5 or more"), std::string::npos) << r.err;
    // The same bound of 0.5 as for the lit frame above, from the other side: explained is the
    // figure that tells the two kinds of scene apart.
    EXPECT_LT(sidecar("busy.json")["estimate"]["explained"].get<double>(), 0.5);
    // -q silences the warning but does not turn it into a refusal, unlike --strict in the next
    // call.
    EXPECT_EQ(run("calibrate -q --estimate busy.png -o quiet.tiff").err, "");
    r = run("calibrate --strict --estimate busy.png -o strict.tiff");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no map written (--strict)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("strict.tiff")));

    // A 16-bit frame goes to 8 bits by the bits it uses, so the ratios the
    // gains are made of stay; a grey one goes as colour and keeps green.
    cv::Mat deep, grey;
    // 255 x 257 = 65535, so the 8-bit scale fills the 16-bit one and each level has an exact place
    // there. Going back loses nothing, and the map must equal that of the 8-bit frame.
    frame.convertTo(deep, CV_16U, 257);
    cv::extractChannel(frame, grey, 1);
    write("deep.png", deep);
    write("grey.png", grey);
    ASSERT_EQ(run("calibrate --estimate deep.png -o deep.tiff").code, 0);
    EXPECT_TRUE(sameBits(read("deep.tiff"), flatFielding(frame)));
    ASSERT_EQ(run("calibrate --estimate grey.png -o grey.tiff").code, 0);
    cv::Mat greyColour, green;
    // The grey plane is copied into three equal channels to have the form the library call is
    // given; one plane of the resulting map is then enough.
    cv::cvtColor(grey, greyColour, cv::COLOR_GRAY2BGR);
    cv::extractChannel(flatFielding(greyColour), green, 1);
    EXPECT_TRUE(sameBits(read("grey.tiff"), green));

    // A dark frame is taken from the one frame first, and goes beside the map.
    const cv::Mat dark(frame.size(), CV_8UC3, cv::Scalar(12, 10, 8));
    write("dark.png", dark);
    ASSERT_EQ(run("calibrate --estimate f0.png --dark dark.png -o darkened.tiff").code, 0);
    cv::Mat less = frame.clone();
    // The dark is subtracted from the 8-bit frame before the estimate, so the gains are those of
    // the remaining light.
    kest::subtractDark(less, dark);
    EXPECT_TRUE(sameBits(read("darkened.tiff"), flatFielding(less)));
    // One dark frame is its own average, so the file must hold it unchanged.
    EXPECT_TRUE(sameBits(read("darkened.dark.tiff"), dark));
    EXPECT_EQ(sidecar("darkened.json")["estimate"]["dark"], "frames");
}

TEST_F(Calibration, SeveralFramesAreTheLibrarysFitWithBrightnessAndDarkBesideTheMap)
{
    const cv::Mat fall = vignetting({96, 64}, 0.6);
    std::vector<cv::Mat> frames, deep;
    std::string names;
    for (int k = 0; k < 6; ++k) {
        // Blue falls from 200 to 150 and red rises from 170 to 195 over the six frames while green
        // stays at 190, so the brightness differs by frame and by channel. The disc moves 12
        // pixels right and 6 down each time, so no place is covered in all six.
        cv::Mat frame = lit(fall, {200.0 - 10 * k, 190, 170.0 + 5 * k}, CV_8U, 60 + k);
        cv::circle(frame, {15 + 12 * k, 20 + 6 * k}, 9, cv::Scalar(60, 140, 90), cv::FILLED);
        frames.push_back(frame);
        deep.emplace_back();
        // A factor of 250 keeps the brightest 8-bit level within the scale: 255 x 250 = 63750,
        // below 65535.
        frame.convertTo(deep.back(), CV_16U, 250);
        write("f" + std::to_string(k) + ".png", frame);
        write("d" + std::to_string(k) + ".png", deep.back());
        names += " f" + std::to_string(k) + ".png";
    }
    const auto fitted = [](const std::vector<cv::Mat>& stack, const kest::FlatFieldEstimateOptions& options) {
        return kest::estimateFlatField(stack, options);
    };

    Outcome r = run("calibrate --estimate" + names + " -o gain.tiff --smoothness 12.5");
    ASSERT_EQ(r.code, 0) << r.err;
    kest::FlatFieldEstimateOptions options;
    options.smoothness = 12.5;
    // The library gets the same frames in the same order and the same smoothness as the command
    // line, so the results can be compared to the bit.
    const kest::FlatFieldEstimate estimate = fitted(frames, options);
    EXPECT_TRUE(sameBits(read("gain.tiff"), kest::gainsOfFlat(estimate.flat)));
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << "6 frames are enough: " << r.err;
    const nlohmann::json side = sidecar("gain.json");
    EXPECT_EQ(side["frames"], 6);
    EXPECT_EQ(side["estimate"]["fit"], "frames");
    EXPECT_EQ(side["estimate"]["smoothness"], estimate.smoothness);
    EXPECT_EQ(side["estimate"]["dark"], "none");
    EXPECT_EQ(side["estimate"]["brightness_file"], "gain.brightness.json");
    EXPECT_TRUE(side["estimate"]["dark_file"].is_null());
    EXPECT_FALSE(fs::exists(path("gain.dark.tiff")));
    const nlohmann::json brightness = nlohmann::json::parse(slurp(path("gain.brightness.json")));
    EXPECT_EQ(brightness["gain_map"], "gain.tiff");
    EXPECT_EQ(brightness["channels"], nlohmann::json({"red", "green", "blue"}));
    ASSERT_EQ(brightness["frames"].size(), 6u);
    for (int k = 0; k < 6; ++k) {
        const nlohmann::json& entry = brightness["frames"][k];
        EXPECT_EQ(entry["file"], "f" + std::to_string(k) + ".png");
        // The file names its channels, red first, while the estimate numbers them as OpenCV stores
        // them: 0 is blue and 2 is red. Mixing up the two orders would show here, as blue and red
        // change differently.
        EXPECT_EQ(entry["brightness"]["blue"].get<double>(), estimate.brightness[k][0]);
        EXPECT_EQ(entry["brightness"]["red"].get<double>(), estimate.brightness[k][2]);
    }

    // A dark field estimated at 16 bits: written at the frames' depth, and
    // apply-gain takes it.
    r = run("calibrate --estimate d0.png d1.png d2.png d3.png d4.png d5.png -o deep.tiff --estimate-dark");
    ASSERT_EQ(r.code, 0) << r.err;
    // Starts again from the defaults; the smoothness of 12.5 from the first run would otherwise
    // enter this fit too.
    options = {};
    options.estimateDark = true;
    const kest::FlatFieldEstimate deepEstimate = fitted(deep, options);
    EXPECT_TRUE(sameBits(read("deep.tiff"), kest::gainsOfFlat(deepEstimate.flat)));
    cv::Mat darkField;
    // The estimated dark is rounded to whole 16-bit levels for the file.
    deepEstimate.dark.convertTo(darkField, CV_16U);
    EXPECT_TRUE(sameBits(read("deep.dark.tiff"), darkField));
    EXPECT_EQ(sidecar("deep.json")["estimate"]["dark"], "estimated");
    EXPECT_NE(r.err.find("apply-gain --dark deep.dark.tiff"), std::string::npos) << r.err;
    r = run("apply-gain deep.tiff d0.png -o deep_out.png --dark deep.dark.tiff");
    ASSERT_EQ(r.code, 0) << r.err;
    cv::Mat expected = deep[0].clone();
    cv::Mat deepGain = kest::gainsOfFlat(deepEstimate.flat);
    // apply-gain only knows the rounded dark from the file, so the expected frame must use
    // darkField. The estimate's unrounded values could differ by a level after the gain.
    kest::applyGainMap(expected, deepGain, darkField);
    EXPECT_TRUE(sameBits(read("deep_out.png"), expected));

    // Dark frames, averaged, are the estimate's dark; few frames warn.
    const cv::Mat darkA(frames[0].size(), CV_8UC3, cv::Scalar(10, 11, 12));
    // Blue is 10 in one dark and 13 in the other, so using only one of the two would change the
    // result.
    const cv::Mat darkB(frames[0].size(), CV_8UC3, cv::Scalar(13, 11, 12));
    write("darkA.png", darkA);
    write("darkB.png", darkB);
    r = run("calibrate --estimate f0.png f1.png f2.png --dark darkA.png darkB.png -o few.tiff");
    ASSERT_EQ(r.code, 0) << r.err;
    options = {};
    // The darks are averaged first and then converted, since the option gets the dark as floats
    // here.
    kest::averageFrames({darkA, darkB}).convertTo(options.dark, CV_32F);
    EXPECT_TRUE(sameBits(read("few.tiff"),
                         kest::gainsOfFlat(fitted({frames[0], frames[1], frames[2]}, options).flat)));
    EXPECT_TRUE(sameBits(read("few.dark.tiff"), kest::averageFrames({darkA, darkB})));
    EXPECT_EQ(sidecar("few.json")["darks"], 2);
    EXPECT_NE(r.err.find("an estimate from 3 frames is rough"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("5 or more"), std::string::npos) << r.err;

    // A folder of frames holding a run's outputs: they are no frames.
    fs::create_directories(path("run"));
    for (int k = 0; k < 5; ++k)
        write("run/f" + std::to_string(k) + ".png", frames[k]);
    // The second pass finds gain.tiff and gain.dark.tiff among the frames. Both must be left out,
    // or the count would rise above 5, and --force is needed because they exist.
    for (const char* again : {"", " --force"}) {
        SCOPED_TRACE(again);
        r = run(std::string("calibrate --estimate run -o run/gain.tiff --estimate-dark") + again);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(sidecar("run/gain.json")["frames"], 5);
    }
    r = run("calibrate --estimate run -o run/gain.tiff");
    // The folder still holds the map of the passes above, so without --force the call ends with
    // code 2 and changes nothing it could lose.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
}

TEST_F(Calibration, EstimateOptionsThatCannotGoTogetherAreRefused)
{
    // Two frames of equal size and depth, so nothing but the combination or the value of the
    // options can cause a refusal.
    write("a.png", cv::Mat(24, 32, CV_8UC3, cv::Scalar(100, 110, 120)));
    write("b.png", cv::Mat(24, 32, CV_8UC3, cv::Scalar(105, 110, 120)));
    const struct {
        const char* arguments;
        const char* said;
    } cases[] = {
        {"--estimate a.png b.png --dark b.png --estimate-dark", "not both"},
        {"--estimate a.png --estimate-dark", "--estimate-dark needs several frames"},
        {"--estimate a.png --smoothness 3", "multi-frame fit's"},
        {"--flat a.png --estimate-dark", "--estimate-dark goes with --estimate"},
        {"--flat a.png --smoothness 2", "--smoothness goes with --estimate"},
        {"--estimate a.png b.png --smoothness -1", "smoothness"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Outcome r = run(std::string("calibrate ") + c.arguments + " -o gain.tiff");
        // The cases ask only for some code other than 0 and for the words that name the conflict,
        // and for no map on disk.
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("gain.tiff")));
    }
}

TEST_F(Calibration, AVignettedSixteenBitFrameComesOutFlat)
{
    // Corners at 60 % of the centre: the map of a flat of the same optics
    // brings them within 1 % of it.
    const cv::Mat fall = vignetting({200, 150}, 0.6);
    // The flat is brighter than the frame and has other levels in each channel. Only the shape of
    // its light should matter, since the gains are relative to each channel's mean.
    write("flat.tif", lit(fall, {40000, 52000, 46000}, CV_16U, 30));
    const cv::Mat frame = lit(fall, {30000, 30000, 30000}, CV_16U, 31);
    write("frame.tif", frame);
    ASSERT_EQ(run("calibrate --flat flat.tif -o gain.tiff").code, 0);
    const Outcome r = run("apply-gain gain.tiff frame.tif -o out.tif");
    ASSERT_EQ(r.code, 0) << r.err;
    const cv::Mat out = read("out.tif");
    ASSERT_EQ(out.type(), CV_16UC3);
    // The green mean of a 3 x 3 patch, so that the noise of a single sample, about 0.25 %, does
    // not decide a comparison with a tolerance of 1 %.
    const auto level = [&](const cv::Mat& image, int x, int y) {
        return cv::mean(image(cv::Rect(x, y, 3, 3)))[1];
    };
    // Makes sure that there is something to correct. The middle of the corner patch has r2 =
    // 0.967, so its light is 1 - 0.4 x 0.967 = 0.613 of the centre's, within the tolerance about
    // 0.6.
    EXPECT_NEAR(level(frame, 0, 0) / level(frame, 99, 74), 0.6, 0.02) << "the frame is vignetted";
    const double centre = level(out, 99, 74);
    // The corners are the patches' upper left points: 197 + 3 = 200 and 147 + 3 = 150 end exactly
    // at the border, and a larger start would leave the image.
    for (const cv::Point corner :
         {cv::Point(0, 0), cv::Point(197, 0), cv::Point(0, 147), cv::Point(197, 147)})
        EXPECT_NEAR(level(out, corner.x, corner.y) / centre, 1.0, 0.01) << corner;
}

TEST_F(Calibration, FlatfieldSavesTheMapItUsedAndApplyGainRepeatsIt)
{
    const cv::Mat fall = vignetting({160, 120}, 0.6);
    cv::Mat frame = lit(fall, {200, 190, 210}, CV_8U, 40);
    cv::circle(frame, {60, 50}, 15, cv::Scalar(60, 140, 90), cv::FILLED);
    cv::Mat deep;
    frame.convertTo(deep, CV_16U, 250);
    write("frame.png", frame);
    write("deep.png", deep);

    Outcome r = run("flatfield frame.png -o out.png --method frequency --save-gain gain.tiff");
    ASSERT_EQ(r.code, 0) << r.err;
    // The tool's flat fielding caps gains at 4.
    cv::Mat expected(frame.size(), CV_32FC3);
    // The expected map needs the same cap; with other options the library could give larger gains
    // in dark places and the bits would differ.
    kest::FlatFieldOptions capped;
    capped.maxGain = 4;
    kest::OtsuStats stats{};
    ASSERT_TRUE(kest::flatFieldGains(frame, expected, {}, stats, capped));
    EXPECT_TRUE(sameBits(read("gain.tiff"), expected));
    EXPECT_EQ(sidecar("gain.json")["made_by"], "flatfield");
    r = run("apply-gain gain.tiff frame.png -o again.png");
    ASSERT_EQ(r.code, 0) << r.err;
    // Repeating the correction from the saved map must give the very same frame, so the file has
    // to hold the gains as they were applied, after the cap and without loss.
    EXPECT_TRUE(sameBits(read("again.png"), read("out.png")));

    // Several frames: a folder of maps named after them, each repeating its
    // frame's correction, 16 bits included.
    r = run("flatfield frame.png deep.png -o out --save-gain maps");
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* name : {"frame", "deep"}) {
        SCOPED_TRACE(name);
        // Each map is found by its frame's name without the extension, so frame.png and deep.png
        // have to lead to two separate files.
        r = run(std::string("apply-gain maps/") + name + ".tiff " + name + ".png -o " + name + "_again.png");
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(
            sameBits(read(std::string(name) + "_again.png"), read(std::string("out/") + name + ".png")));
    }
    // The correction must not bring the 16-bit frame down to 8 bits on the way, even if its gains
    // were worked out at another depth.
    EXPECT_EQ(read("deep_again.png").type(), CV_16UC3);

    // gain.tiff is there from the first run, so a fresh output name does not help: the map is
    // guarded against replacement just as an image would be.
    r = run("flatfield frame.png -o other.png --save-gain gain.tiff");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("gain.tiff exists"), std::string::npos) << r.err;
}

} // namespace
