// kestimage end to end: files in, files out, exit codes and JSON, each result
// compared with the library's own on the same pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "balance/balance.hpp"
#include "calibration/calibration.hpp"
#include "filters/filters.hpp"
#include "flatfield/flatfield.hpp"
#include "flatfield/smooth_flat_field.hpp"
#include "wavelet/smooth_background.hpp"
#include "wavelet/wavelet.hpp"

#include "tool_harness.hpp"

namespace fs = std::filesystem;

namespace {

using Result = kest::testing::ToolResult;
using kest::testing::slurp;

// A bright slide with a blue cast and darker coloured cells: the white balance
// finds its bright regions, the other corrections have something to change.
cv::Mat slide(int width, int height, unsigned seed = 1)
{
    // The scalar is in OpenCV's order of blue, green, red, so the background is 225 blue against
    // 190 red, which is the cast. It starts well under 255 so that a correction has room to
    // brighten it.
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(225, 205, 190));
    // One seed and size give the same picture in every call. Adding, dropping or reordering a draw
    // below changes the pictures of all the tests that use it.
    cv::RNG rng(seed);
    // The number of cells follows the area: 300 × 200 gives 66 + 2 = 68. The 2 keeps some cells in
    // tiny frames, so 40 × 24 gets 1 + 2 = 3.
    for (int i = 0; i < width * height / 900 + 2; ++i) {
        // One draw per statement: C++ leaves the order of a call's arguments
        // to the compiler (g++ and clang++ differ).
        const int y = rng.uniform(0, height);
        const int x = rng.uniform(0, width);
        const cv::Point centre(x, y);
        const int red = rng.uniform(90, 170);
        const int green = rng.uniform(40, 120);
        const int blue = rng.uniform(120, 200);
        const cv::Scalar colour(blue, green, red);
        // The upper bound of uniform is exclusive, so a width of 300 gives radii from 3 to 24. The
        // 4 keeps the range from being empty in narrow frames: at a width of 40, 40 / 12 is 3, and
        // the radius is then 3.
        cv::circle(image, centre, rng.uniform(3, std::max(4, width / 12)), colour, cv::FILLED);
    }
    // Noise of 0 to 11 is drawn for each sample separately and only darkens. The background's blue
    // ends at 214 to 225, and the darkest cell sample possible is 40 - 11 = 29, so nothing is cut
    // off at 0.
    cv::Mat noise(image.size(), CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 12);
    image -= noise;
    return image;
}

// The fixture adds nothing to its base but the suite name, which SetUp puts into the name of the
// scratch folder.
class Tool : public kest::testing::ToolFolder
{
};

// An output that could not be read arrives here as an empty matrix. Size and type are settled
// first because cv::norm throws on matrices that do not match. A failed ASSERT leaves only this
// function, so the calling test goes on to its next line.
void expectSame(const cv::Mat& expected, const cv::Mat& actual)
{
    ASSERT_FALSE(actual.empty());
    ASSERT_EQ(expected.size(), actual.size());
    ASSERT_EQ(expected.type(), actual.type());
    // The largest difference of any sample must be 0: the tool has to match the library bit for
    // bit, with no tolerance for rounding.
    EXPECT_EQ(cv::norm(expected, actual, cv::NORM_INF), 0);
}

// The library's result on the pixels of a colour frame, as the tool should
// write it.
using Reference = std::function<cv::Mat(const cv::Mat&)>;

// The white balance at the hosts' defaults.
kest::BalanceOptions hostBalance()
{
    // The options are looked up rather than written out here, so a changed default reaches the
    // expected results too. The dereference needs an operation registered under this name.
    return kest::balanceOptionsFrom(kest::defaultOptions(*kest::findOperation("balance")));
}

// Serves 8-bit and 16-bit colour frames alike. It works on a clone, so the caller's pixels stay as
// they were, and returns them unchanged when no balance is found.
cv::Mat balanced(const cv::Mat& image)
{
    kest::OtsuStats stats{};
    const auto balance = kest::whiteBalance(image, stats, hostBalance());
    cv::Mat out = image.clone();
    if (balance)
        kest::applyGains(out, balance->gains);
    return out;
}

// The arguments leave out the file names, which the test appends. The reference gets the pixels
// the tool reads and must return the expected output in its exact size and type.
struct SubcommandCase {
    const char* name;
    const char* arguments;
    Reference reference;
};

// Each case runs the tool on the same file and computes the expected picture in this process from
// the same pixels. PNG is lossless, so the two can be compared exactly.
TEST_F(Tool, EverySubcommandWritesTheLibrarysResult)
{
    const SubcommandCase cases[] = {
        {"balance", "balance", balanced},
        {"flip horizontal", "flip --horizontal",
         [](const cv::Mat& m) {
             // A positive flip code mirrors left to right and 0, in the next case, top to bottom.
             // The references work with plain OpenCV here, so swapped options would show.
             cv::Mat out;
             cv::flip(m, out, 1);
             return out;
         }},
        {"flip vertical", "flip --vertical",
         [](const cv::Mat& m) {
             cv::Mat out;
             cv::flip(m, out, 0);
             return out;
         }},
        {"smooth", "smooth",
         [](const cv::Mat& m) {
             // The library filters in place, so the reference works on a copy. The input is shared
             // by all the cases and must not change.
             cv::Mat out = m.clone();
             kest::dispelSawtooth(out);
             return out;
         }},
        {"background --method wavelet (the hosts' most levels, colour kept)", "background --method wavelet",
         [](const cv::Mat& m) {
             cv::Mat out = m.clone();
             kest::BackgroundOptions options;
             options.fit = true;
             // The level count depends on the frame's size, so it is asked for with the size of
             // this picture instead of being a constant.
             options.levels = kest::maxBackgroundLevels(m.cols, m.rows);
             options.keepColour = true;
             kest::OtsuStats stats{};
             // The outcome is checked as well, because a reference that was left uncorrected could
             // agree with a tool that did nothing either.
             EXPECT_EQ(kest::backgroundCorrection(out, stats, options).outcome,
                       kest::BackgroundOutcome::Corrected);
             return out;
         }},
        {"background --method wavelet --levels auto --no-keep-colour",
         "background --method wavelet --levels auto --no-keep-colour",
         [](const cv::Mat& m) {
             cv::Mat out = m.clone();
             CKestImage object;
             // The call takes a bare pointer with a width and a height but no row stride, so the
             // rows must follow each other without gaps. A clone is stored that way.
             EXPECT_EQ(object.DWTBkgndCorrect(out.data, out.cols, out.rows, 3), 1);
             return out;
         }},
        {"background (the hosts' surface)", "background",
         [](const cv::Mat& m) {
             cv::Mat out = m.clone();
             kest::SmoothBackgroundOptions options;
             options.flatterLight = true;
             // The pixels are corrected in place and the light found is returned. The check makes
             // sure that a surface was found before the picture is used as a reference.
             EXPECT_FALSE(kest::correctSmoothBackground(out, options).light.empty());
             return out;
         }},
        {"flatfield --method frequency", "flatfield --method frequency",
         [](const cv::Mat& m) {
             // The gain map holds one float per channel and pixel. It is filled by the first call
             // and multiplied into the frame by a separate one, so the matrix must have its full
             // size before its pointer is handed over.
             cv::Mat out = m.clone(), gain(m.size(), CV_32FC3);
             CKestImage object;
             EXPECT_EQ(object.DFTFlatFielding(out.data, gain.ptr<float>(), out.cols, out.rows, 3), 1);
             kest::applyGainMap(out, gain);
             return out;
         }},
        {"denoise", "denoise",
         [](const cv::Mat& m) {
             // The filter takes one channel at a time, so the frame is split, each plane filtered
             // in place and the planes joined again in the same order.
             std::vector<cv::Mat> planes;
             cv::split(m, planes);
             for (cv::Mat& plane : planes)
                 kest::thresholdedMedianFilter(plane, kest::kImpulseThreshold);
             cv::Mat out;
             cv::merge(planes, out);
             return out;
         }},
        {"tone", "tone --gains 1.25,1,0.75 --gamma 0.8 --contrast-table 40 --saturation 1.5",
         [](const cv::Mat& m) {
             // The object's tables take whole numbers. Gains are in 64ths, so 1.25, 1 and 0.75
             // become 80, 64 and 48 in the order red, green, blue. Saturation is in 128ths, so 1.5
             // becomes 192. The contrast value is passed on as it is.
             CKestImage object;
             object.MatrixRGB(80, 64, 48);
             object.MatrixGamma(0.8f);
             object.MatrixContrast(40);
             object.MatrixSaturation(192);
             cv::Mat out = m.clone();
             // Each sample goes through three tables of its own, first gain, then gamma, then
             // contrast. The order matters because each table rounds to 8 bits and the curves do
             // not commute.
             for (auto& pixel : cv::Mat_<cv::Vec3b>(out)) {
                 // Blue comes first to match the channel order of the pixels, although MatrixRGB
                 // above takes red first.
                 const unsigned char* gains[3] = {object.m_byGainB, object.m_byGainG, object.m_byGainR};
                 for (int c = 0; c < 3; ++c)
                     pixel[c] = object.m_byContrast[object.m_byGamma[gains[c][pixel[c]]]];
             }
             cv::Mat grey;
             // The grey value is taken after the three tables and before any saturation. It must
             // be a separate picture, as the loop overwrites the samples it was computed from.
             cv::cvtColor(out, grey, cv::COLOR_BGR2GRAY);
             for (int y = 0; y < out.rows; ++y)
                 for (int x = 0; x < out.cols; ++x)
                     for (int c = 0; c < 3; ++c) {
                         // The saturation table has 256 entries for each grey level, so a sample
                         // of 50 in a pixel of grey 100 is looked up at 100 * 256 + 50 = 25650.
                         unsigned char& sample = out.at<cv::Vec3b>(y, x)[c];
                         sample = object.m_pbySaturation[grey.at<unsigned char>(y, x) * 256 + sample];
                     }
             return out;
         }},
        {"spectrum", "spectrum",
         [](const cv::Mat& m) {
             // The expected picture has one channel, so expectSame's check of the type also
             // demands that the tool writes a grey file for a colour input.
             cv::Mat grey, samples, transform, out;
             cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
             grey.convertTo(samples, CV_64F);
             cv::dft(samples, transform, cv::DFT_COMPLEX_OUTPUT);
             // The spectrum image is scaled by 255 on its way to 8 bits, so a value of 1.0 becomes
             // 255, and anything above would saturate there.
             kest::powerSpectrumImage(transform).convertTo(out, CV_8U, 255.0);
             return out;
         }},
    };
    // Larger than 256 on a side, so that the background correction runs.
    const cv::Mat input = slide(300, 200);
    write("in.png", input);
    for (const SubcommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All the cases write to the same name, so --force is needed from the second one on.
        const Result r = run(std::string(c.arguments) + " in.png -o out.png --force");
        ASSERT_EQ(r.code, 0) << r.err;
        expectSame(c.reference(input), read("out.png"));
    }
}

// Each case checks three things together: the exit code of a failed frame, a message that gives
// the reason, and that no output appears.
TEST_F(Tool, WhatTheLibraryRefusesIsAFailureInPlainWords)
{
    // This frame is 280 wide and 300 high. Its larger side is above the limit of 256 named in the
    // size message below, so the darkness is the reason the wavelet method has to give.
    write("black.png", cv::Mat(300, 280, CV_8UC3, cv::Scalar::all(0)));
    // A width of exactly 256 sits on the limit, which tests that the limit itself is still
    // refused.
    write("small.png", slide(256, 200));
    struct Case {
        const char* arguments;
        const char* words;
    } cases[] = {
        {"balance black.png -o out.png", "no bright region found for the white balance"},
        {"background --method wavelet black.png -o out.png", "no bright region found for the white balance"},
        {"flatfield --method frequency black.png -o out.png", "no bright region found for the white balance"},
        {"background --method wavelet small.png -o out.png", "the larger side is 256 or less (256 × 200)"},
        {"background black.png -o out.png", "the frame is dark throughout"},
        {"flatfield black.png -o out.png", "the frame is black"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Result r = run(c.arguments);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        // The cases share one output name and none passes --force, so a file left by one case
        // would also disturb those after it.
        EXPECT_FALSE(fs::exists(path("out.png")));
    }
}

TEST_F(Tool, BackgroundWarnsWhenItCouldNotFlatten)
{
    // 401 pads to 405, which one wavelet level cannot halve: the object's
    // padding (--no-fit) leaves the background, the tool's default fits it.
    const cv::Mat input = slide(401, 300);
    write("odd.png", input);
    const Result r =
        run("background odd.png -o out.png --method wavelet --json --no-fit --levels auto --no-keep-colour");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("done without flattening the background: 401 × 300 padded to 405 × 300"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\"flattened\":false"), std::string::npos) << r.out;
    cv::Mat expected = input.clone();
    CKestImage object;
    // The object returns 1 even though it leaves the background as it is, so success here does not
    // mean flattened. The tool has to tell the user the difference by its warning and its JSON
    // record.
    EXPECT_EQ(object.DWTBkgndCorrect(expected.data, expected.cols, expected.rows, 3), 1);
    expectSame(expected, read("out.png"));

    // Without --no-fit the frame is padded to 402, which halves evenly to 201, so the wavelet
    // level can run and no warning is due.
    const Result fitted =
        run("background odd.png -o fitted.png --method wavelet --levels auto --no-keep-colour");
    ASSERT_EQ(fitted.code, 0) << fitted.err;
    EXPECT_EQ(fitted.err.find("warning"), std::string::npos) << fitted.err;
    EXPECT_NE(fitted.out.find("fit: padded to 402 × 300"), std::string::npos) << fitted.out;
    // Only fit is set. The fields for the levels and the colour stay at the library's defaults,
    // which is what --levels auto and --no-keep-colour ask for.
    kest::BackgroundOptions options;
    options.fit = true;
    cv::Mat flattened = input.clone();
    kest::OtsuStats stats{};
    EXPECT_EQ(kest::backgroundCorrection(flattened, stats, options).outcome,
              kest::BackgroundOutcome::Corrected);
    expectSame(flattened, read("fitted.png"));
}

TEST_F(Tool, BalancePrintsTheGainsAndTheJsonCarriesThem)
{
    const cv::Mat input = slide(80, 60);
    write("a.png", input);
    // The second frame has another seed and serves only to give the JSON run two inputs and a
    // summary that counts 2.
    write("b.png", slide(80, 60, 7));
    kest::OtsuStats stats{};
    const auto expected = kest::whiteBalance(input, stats, hostBalance());
    ASSERT_TRUE(expected);

    const Result text = run("balance a.png -o single.png");
    ASSERT_EQ(text.code, 0) << text.err;
    char factors[64];
    // Gains are whole 64ths and are printed as factors with two decimals: a gain of 80 reads
    // ×1.25.
    std::snprintf(factors, sizeof factors, "R ×%.2f G ×%.2f B ×%.2f", expected->gains.red / 64.0,
                  expected->gains.green / 64.0, expected->gains.blue / 64.0);
    EXPECT_NE(text.out.find(factors), std::string::npos) << text.out;

    const Result r = run("balance a.png b.png -o out --json");
    ASSERT_EQ(r.code, 0) << r.err;
    // With --json every line of the output must be a document of its own. Any other text among
    // them makes parse throw, which fails the test.
    std::istringstream lines(r.out);
    std::string line;
    std::vector<nlohmann::json> records;
    while (std::getline(lines, line))
        records.push_back(nlohmann::json::parse(line));
    // Two frames and one summary make three. This has to stop the test when it fails, since the
    // lines below index the records and take the last one as the summary.
    ASSERT_EQ(records.size(), 3u);
    const nlohmann::json& summary = records.back();
    EXPECT_EQ(summary["summary"], true);
    EXPECT_EQ(summary["done"], 2);
    EXPECT_EQ(summary["failed"], 0);
    for (size_t i = 0; i < 2; ++i) {
        const nlohmann::json& record = records[i];
        EXPECT_EQ(record["operation"], "balance");
        EXPECT_EQ(record["result"], "done");
        EXPECT_EQ(record["size"], nlohmann::json({80, 60}));
        EXPECT_EQ(record["channels"], 3);
        EXPECT_TRUE(record["ms"].is_number());
        // The expected gains were computed for a.png alone. The record is found by its input name,
        // so the test does not depend on the order in which the two frames finish.
        if (record["input"] != "a.png")
            continue;
        EXPECT_EQ(record["output"], "out/a.png");
        EXPECT_EQ(record["gains_64"]["red"], expected->gains.red);
        EXPECT_EQ(record["gains_64"]["green"], expected->gains.green);
        EXPECT_EQ(record["gains_64"]["blue"], expected->gains.blue);
        // Division by 64 is exact in binary, so the factor survives the way through the JSON text
        // and can be compared closely.
        EXPECT_DOUBLE_EQ(record["gains"]["blue"].get<double>(), expected->gains.blue / 64.0);
        EXPECT_EQ(record["means"]["red"], expected->means.red);
    }
}

// 135 bytes with the DICOM signature at 128, on which the DICOM reader of
// OpenCV's build asserts and aborts (found by the image-reading fuzzer).
std::string damagedDicom()
{
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and the digit 1 would become part of it. The two pieces give 10 bytes.
    std::string bytes = "\x0e\nP6\xff\xff\xff\x01"
                        "1 ";
    // 10 + 116 makes 126 bytes, and two more come before the D below, so the signature starts at
    // offset 128. A change in the length of any piece moves it.
    bytes.append(116, '\x08');
    // The split after \x0e keeps the digit 3 out of the escape. The nine bytes bring the total to
    // 126 + 9 = 135.
    bytes += std::string("\x0e"
                         "3DICM[\xe1\xdd",
                         9);
    return bytes;
}

TEST_F(Tool, ABadFileFailsAloneAndTheExitCodeSaysSo)
{
    write("in/a.png", slide(64, 48, 1));
    write("in/c.jpg", slide(64, 48, 3));
    // The whole file is written outside the input folder, so that the run sees only its cut copy.
    const std::string whole = slurp(write("b.png", slide(64, 48, 2)));
    // The folder exists because write created it above; a stream would not. The temporary stream
    // is closed at the end of the statement, so the bytes are on disk before the tool starts.
    std::ofstream(path("in/b.png"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    std::ofstream(path("in/d.tif"), std::ios::binary) << "not an image at all";
    const std::string jpeg = slurp(path("in/c.jpg"));
    // The JPEG keeps its headers and most of its picture and loses only its end. A decoder may
    // fill in what is missing and report success, so this tests that the tool still refuses it.
    std::ofstream(path("in/e.jpg"), std::ios::binary) << jpeg.substr(0, jpeg.size() - 200);
    // A damaged DICOM file, on which OpenCV's DICOM reader aborts.
    std::ofstream(path("in/f.png"), std::ios::binary) << damagedDicom();

    // Six files go in, two whole and four damaged. The good ones must be written even though the
    // run as a whole ends with exit code 1.
    const Result r = run("smooth in -o out --json");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(fs::exists(path("out/a.png")));
    EXPECT_TRUE(fs::exists(path("out/c.jpg")));
    for (const char* bad : {"b.png", "d.tif", "e.jpg", "f.png"}) {
        EXPECT_FALSE(fs::exists(path("out") / bad)) << bad;
        EXPECT_NE(r.err.find(std::string("in/") + bad), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("a DICOM file, which is not read"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"failed\":4"), std::string::npos) << r.out;
    // Nothing half-written is left behind.
    size_t files = 0;
    // Every entry is counted, whatever its name, so a temporary file left by a failed input would
    // raise the count above the two good outputs.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path("out")))
        ++files;
    EXPECT_EQ(files, 2u);
}

TEST_F(Tool, AJpegIsTakenTheWayUpItsOrientationTagSays)
{
    const cv::Mat input = slide(40, 24);
    std::vector<unsigned char> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", input, jpeg));
    // JPEG is lossy, so the reference starts from the decoded pixels and not from the input. It is
    // decoded before the tag is inserted, which keeps OpenCV from having an orientation to apply.
    const cv::Mat stored = cv::imdecode(jpeg, cv::IMREAD_UNCHANGED);
    // An Exif segment after the start of the image: one entry, orientation 6
    // (the stored picture turned 90 degrees clockwise for display).
    const unsigned char exif[] = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0,    0,    'I', 'I',
                                  42,   0,    8, 0,  0,   0,   1,   0,   0x12, 0x01, 3,   0,
                                  1,    0,    0, 0,  6,   0,   0,   0,   0,    0,    0,   0};
    // The segment goes in after the two bytes of the start marker. Its length field of 34 counts
    // itself but not the two marker bytes, which makes 36 bytes in all; an entry added to it must
    // raise that number.
    jpeg.insert(jpeg.begin() + 2, std::begin(exif), std::end(exif));
    std::ofstream(path("turned.jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    const Result r = run("flip --horizontal turned.jpg -o out.png");
    ASSERT_EQ(r.code, 0) << r.err;
    cv::Mat upright, expected;
    // The turn comes before the flip, as the tool corrects the upright picture. The 40 × 24 frame
    // becomes 24 wide and 40 high, so a tag that was ignored already shows in the size.
    cv::rotate(stored, upright, cv::ROTATE_90_CLOCKWISE);
    cv::flip(upright, expected, 1);
    expectSame(expected, read("out.png"));
}

TEST_F(Tool, MissingFilesAndBadOptionsAreRefusedByName)
{
    write("a.png", slide(64, 48));
    // The second field is text that the error message must contain, mostly the option at fault, so
    // that the user learns what to change.
    struct Case {
        const char* arguments;
        const char* named;
    } cases[] = {
        {"smooth missing.png -o out.png", "missing.png"},
        {"smooth a.png -o out.png --jobs 0", "--jobs"},
        {"flip a.png -o out.png", "--horizontal"},
        {"smooth a.png", "-o"},
        {"smooth a.png -o out.png --format tif", "--format"},
        {"smooth a.png --in-place -o out.png", "--in-place"},
        {"smooth a.png -o sub/x.png --format nope", "--format"},
        {"smooth a.png a.png -o out.png", "names a file"},
        {"smooth a.png -o /proc/kestimage/out.png", "/proc/kestimage"},
        {"tone a.png -o out.png --gamma 3", "--gamma"},
        {"tone a.png -o out.png --gains 1,x", "--gains"},
        {"tone a.png -o out.png", "--gamma"},
        {"balance a.png -o out.png --clip 256", "--clip"},
        {"balance a.png -o out.png --fallback greyish", "--fallback"},
        {"background a.png -o out.png --background white", "--background"},
        {"background a.png -o out.png --background 256", "--background"},
        {"background a.png -o out.png --levels 0", "--levels"},
        {"flatfield a.png -o out.png --max-gain 0", "--max-gain"},
        {"flatfield a.png -o out.png --max-gain x", "--max-gain"},
        {"flatfield a.png -o out.png --mode bright", "--mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Result r = run(c.arguments);
        // Only a code other than 0 is asked for, because the cases mix bad options with files and
        // folders that cannot be used.
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path("out.png")));
    }
}

TEST_F(Tool, NeverOverwritesWithoutBeingAsked)
{
    const cv::Mat input = slide(64, 48);
    write("a.png", input);
    // The old file differs from any result in size as well as in colour, so expectSame notices if
    // it was replaced.
    const cv::Mat old(8, 8, CV_8UC3, cv::Scalar(1, 2, 3));
    write("out.png", old);

    Result r = run("smooth a.png -o out.png");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    expectSame(old, read("out.png"));

    r = run("smooth a.png -o out.png --force");
    EXPECT_EQ(r.code, 0) << r.err;
    // This reference serves twice, for the forced overwrite here and for the --in-place run at the
    // end, since a.png stays unchanged until then.
    cv::Mat expected = input.clone();
    kest::dispelSawtooth(expected);
    expectSame(expected, read("out.png"));

    // An output that is an input is refused, even with --force, and so is
    // one reached by another path.
    for (const char* arguments :
         {"smooth a.png -o a.png --force", "smooth a.png -o ./a.png", "smooth . -o ."}) {
        SCOPED_TRACE(arguments);
        r = run(arguments);
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.err.find("one of the inputs"), std::string::npos) << r.err;
        // The refusal must come before anything is written, so the input is read again and
        // compared after each attempt.
        expectSame(input, read("a.png"));
    }

    // --in-place is itself the permission to replace the input, and it works without --force.
    r = run("smooth a.png --in-place");
    EXPECT_EQ(r.code, 0) << r.err;
    expectSame(expected, read("a.png"));
}

// Splitting the work over several jobs must not change a result, so the files of both runs are
// compared byte for byte and not just by their pixels.
TEST_F(Tool, JobsGiveTheSameFilesAsOneJob)
{
    for (int i = 0; i < 8; ++i)
        write("in/f" + std::to_string(i) + ".png", slide(300 + 17 * i, 260 - 9 * i, i + 1));
    for (const char* sub : {"balance", "background", "flatfield"}) {
        SCOPED_TRACE(sub);
        // The three subcommands write to the same two folders one after the other, so the later
        // ones need --force.
        Result r = run(std::string(sub) + " in -o one --jobs 1 --force");
        ASSERT_EQ(r.code, 0) << r.err;
        r = run(std::string(sub) + " in -o four --jobs 4 --force");
        ASSERT_EQ(r.code, 0) << r.err;
        for (int i = 0; i < 8; ++i) {
            const std::string name = "f" + std::to_string(i) + ".png";
            EXPECT_EQ(slurp(path("one") / name), slurp(path("four") / name)) << name;
        }
    }
}

TEST_F(Tool, GreyAlphaAndSixteenBitFramesComeBackInTheirOwnForm)
{
    const cv::Mat colour = slide(90, 70);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    write("grey.png", grey);

    cv::Mat alpha(colour.size(), CV_8U);
    // The upper bound is exclusive, so alpha covers 0 to 255. Random values make any change to the
    // channel visible.
    cv::randu(alpha, 0, 256);
    cv::Mat withAlpha;
    cv::merge(std::vector<cv::Mat>{colour, alpha}, withAlpha);
    write("alpha.png", withAlpha);

    // 16 bits over part of the range: 1000 + 100 v, so the scaling to 8 bits
    // and back is exact and the expected result is the 8-bit one scaled back.
    cv::Mat deep;
    // The brightest sample a slide can have is 225, which becomes 1000 + 22500 = 23500, so nothing
    // saturates in 16 bits.
    colour.convertTo(deep, CV_16U, 100, 1000);
    double low, high;
    // minMaxLoc wants a single channel, so the three are laid out as one and the maximum is that
    // of all the samples.
    cv::minMaxLoc(colour.reshape(1), &low, &high);
    write("deep.png", deep);
    // Confirms that the file really holds 16 bits. If the writer had reduced it to 8, the checks
    // on deep frames below would test the wrong thing.
    EXPECT_EQ(read("deep.png").depth(), CV_16U);

    Result r = run("balance grey.png alpha.png deep.png -o out");
    ASSERT_EQ(r.code, 0) << r.err;
    // The white balance handles 16-bit samples directly, so the tool must not announce a detour
    // through 8 bits.
    EXPECT_EQ(r.err.find("an 8-bit correction"), std::string::npos) << r.err;

    cv::Mat greyColour;
    // The balance needs three channels, so a grey frame is widened, balanced and turned back. The
    // conversion back weighs the channels and rounds, so the reference has to take the same route.
    cv::cvtColor(grey, greyColour, cv::COLOR_GRAY2BGR);
    cv::Mat expectedGrey;
    cv::cvtColor(balanced(greyColour), expectedGrey, cv::COLOR_BGR2GRAY);
    expectSame(expectedGrey, read("out/grey.png"));

    cv::Mat expectedAlpha;
    // Only the colour channels are balanced. The alpha joined to them is the original one, so the
    // tool must carry it past the correction untouched.
    cv::merge(std::vector<cv::Mat>{balanced(colour), alpha}, expectedAlpha);
    expectSame(expectedAlpha, read("out/alpha.png"));

    // The white balance takes the 16-bit samples as they are.
    expectSame(balanced(deep), read("out/deep.png"));
    const double highDeep = 1000 + 100 * high;

    // The flat-field map is measured on the 16-bit samples scaled by the bits
    // they use (here 15: the stretch would bend the gains) and corrects the
    // 16-bit samples themselves.
    ASSERT_LT(highDeep, 32768);
    // The two bounds pin the brightest sample to the range that needs exactly 15 bits. The scale
    // used below holds only for that range, so the test stops if the slide's brightness is ever
    // changed.
    ASSERT_GE(highDeep, 16384);
    r = run("flatfield deep.png -o flat.png --method frequency");
    ASSERT_EQ(r.code, 0) << r.err;
    cv::Mat measured;
    // The largest 15-bit number, 32767, maps to 255, and a sample of 23500 to about 183. No offset
    // is subtracted, so the ratios between samples stay the same up to rounding, and gains are
    // ratios.
    deep.convertTo(measured, CV_8U, 255.0 / 32767);
    cv::Mat gain(measured.size(), CV_32FC3);
    kest::OtsuStats stats{};
    kest::FlatFieldOptions toolDefaults;
    // The tool caps the gain at 4 unless told otherwise, and the library's own default is replaced
    // here to match.
    toolDefaults.maxGain = 4;
    ASSERT_TRUE(kest::flatFieldGains(measured, gain, {}, stats, toolDefaults));
    cv::Mat expectedFlat = deep.clone();
    kest::applyGainMap(expectedFlat, gain);
    expectSame(expectedFlat, read("flat.png"));

    // The flips keep every bit of a 16-bit frame, alpha and all.
    cv::Mat deepAlpha;
    // An alpha of 40000 needs the sixteenth bit, so a path that kept only 15 bits or went through
    // 8 would not return it exactly.
    cv::merge(std::vector<cv::Mat>{deep, cv::Mat(deep.size(), CV_16U, cv::Scalar(40000))}, deepAlpha);
    write("deep_alpha.png", deepAlpha);
    r = run("flip --vertical deep_alpha.png -o flipped.png");
    ASSERT_EQ(r.code, 0) << r.err;
    cv::Mat expectedFlip;
    cv::flip(deepAlpha, expectedFlip, 0);
    expectSame(expectedFlip, read("flipped.png"));
}

// A 16-bit frame far from black (a camera's pedestal): stretched from its
// darkest to its brightest sample, as the 8-bit corrections take it, its
// brightest parts are clipped white for the white balance and the gains are
// bent. Measured on its own scale, corners at 60 % come back to within a few
// percent of the centre (the frequency-domain estimate rounds off the
// corners a little).
TEST_F(Tool, SixteenBitFlatFieldOnAPedestalComesOutFlat)
{
    const int width = 320, height = 240;
    cv::Mat deep(height, width, CV_16UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Both distances run from -1 at the left or top edge to just under 1 at the other, and
            // are 0 at the centre.
            const double dx = (x - width / 2.0) / (width / 2.0), dy = (y - height / 2.0) / (height / 2.0);
            // In a corner both squares are 1, which gives 1 - 0.2 * 2 = 0.6. In the middle of an
            // edge only one is, which gives 0.8.
            const double light = 1.0 - 0.2 * (dx * dx + dy * dy); // corners at 60 %
            deep.at<cv::Vec3w>(y, x) =
                cv::Vec3w(cv::saturate_cast<ushort>(40000 * light), cv::saturate_cast<ushort>(38000 * light),
                          cv::saturate_cast<ushort>(36000 * light));
        }
    write("pedestal.png", deep);
    const Result r = run("flatfield pedestal.png -o flat.png");
    ASSERT_EQ(r.code, 0) << r.err;
    const cv::Mat flat = read("flat.png");
    // The means below are only meaningful for a frame that came back with 16 bits and three
    // channels, so the test stops here otherwise.
    ASSERT_EQ(flat.type(), CV_16UC3);
    // Averages over 20 × 20 samples smooth out rounding. Without a correction the corner patch
    // would be at about 0.65 of the centre, far outside the 0.1 allowed below.
    const cv::Rect centre(width / 2 - 10, height / 2 - 10, 20, 20), corner(0, 0, 20, 20);
    const cv::Scalar middle = cv::mean(flat(centre)), edge = cv::mean(flat(corner));
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(edge[c] / middle[c], 1.0, 0.1) << "channel " << c;
}

} // namespace

namespace {

TEST_F(Tool, DemoWritesEveryPictureAndTheMontage)
{
    // The folder does not exist yet, so the first run must create it and needs no --force. The
    // second run finds the pictures there and must refuse them.
    Result r = run("demo -o show");
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* name :
         {"input", "result", "denoise", "balance", "flatfield", "background", "smooth", "montage"}) {
        const cv::Mat picture = read(std::string("show/demo-") + name + ".png");
        EXPECT_FALSE(picture.empty()) << name;
        EXPECT_NE(r.out.find(std::string("show/demo-") + name + ".png"), std::string::npos) << name;
    }
    EXPECT_NE(r.out.find("corner-to-centre brightness"), std::string::npos) << r.out;
    r = run("demo -o show");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    EXPECT_EQ(run("demo -o show --force").code, 0);
}

// A bright slide under bluish light: every bright pixel's blue above 240.
cv::Mat coolSlide(int width, int height)
{
    cv::Mat image = slide(width, height);
    // The slide's background has 214 to 225 in blue and its cells at most 199, so the test for 200
    // picks out the background alone. Adding 30 gives 244 to 255. Each call touches only its own
    // pixel, which matters because forEach may run in parallel.
    image.forEach<cv::Vec3b>([](cv::Vec3b& pixel, const int*) {
        if (pixel[0] > 200)
            pixel = {cv::saturate_cast<uchar>(pixel[0] + 30), pixel[1], pixel[2]};
    });
    return image;
}

TEST_F(Tool, OptionsReachTheLibraryAndTheRecord)
{
    const cv::Mat input = slide(600, 400);
    const cv::Mat cool = coolSlide(300, 200);
    write("in.png", input);
    write("cool.png", cool);
    // The input is held by reference, so the two frames above must outlive the cases. The options
    // are the complete object expected in the JSON record, defaults included.
    struct Case {
        const char* arguments;
        const cv::Mat& input;
        Reference reference;
        nlohmann::json options;
    };
    const Case cases[] = {
        {"balance cool.png --estimate bright-regions --clip 250 --fallback gray-world",
         cool,
         [](const cv::Mat& m) {
             kest::OtsuStats stats{};
             // The clip and the fallback come from the command line, and what is not given keeps
             // its default. The argument is spelt gray-world here and the record is expected to
             // say grey-world, so this covers both spellings.
             const auto balance = kest::whiteBalance(m, stats, {250, kest::BalanceFallback::GreyWorld});
             cv::Mat out = m.clone();
             kest::applyGains(out, balance->gains);
             return out;
         },
         {{"estimate", "bright-regions"}, {"clip", 250}, {"fallback", "grey-world"}, {"floor", 32}}},
        {"background in.png --method wavelet --background 235 --levels 2 --no-blur",
         input,
         [](const cv::Mat& m) {
             kest::BackgroundOptions options;
             options.fit = true;
             options.levels = 2;
             options.background = 235;
             // The command line does not mention the colour, but the tool keeps it by default for
             // this method, so the reference must set it as well.
             options.keepColour = options.noBlur = true;
             cv::Mat out = m.clone();
             kest::OtsuStats stats{};
             kest::backgroundCorrection(out, stats, options);
             return out;
         },
         {{"method", "wavelet"},
          {"fit", true},
          {"levels", 2},
          {"background", 235},
          {"keep_colour", true},
          {"no_blur", true},
          {"estimate", "bright-regions"},
          {"clip", 240},
          {"fallback", "none"},
          {"floor", 32}}},
        {"flatfield in.png --method frequency --max-gain 1.5 --mode grey --shading-only",
         input,
         [](const cv::Mat& m) {
             kest::FlatFieldOptions options;
             options.maxGain = 1.5;
             options.mode = kest::FlatFieldMode::Grey;
             options.shadingOnly = true;
             // This field has no option in the command above. It is on by default in the tool, and
             // the expected record lists it too.
             options.greyOwnLevel = true;
             cv::Mat out = m.clone(), gain(m.size(), CV_32FC3);
             kest::OtsuStats stats{};
             EXPECT_TRUE(kest::flatFieldGains(m, gain, {}, stats, options));
             kest::applyGainMap(out, gain);
             return out;
         },
         {{"method", "frequency"},
          {"max_gain", 1.5},
          {"mode", "grey"},
          {"shading_only", true},
          {"grey_own_level", true},
          {"estimate", "bright-regions"},
          {"clip", 240},
          {"fallback", "none"},
          {"floor", 32}}},
        // The tool's defaults: the surface, a gain cap of 4.
        {"flatfield in.png",
         input,
         [](const cv::Mat& m) {
             const kest::SmoothFlatField found = kest::estimateSmoothFlatField(m, 4);
             cv::Mat gain, out = m.clone();
             // The estimate gives one gain plane for the whole frame. It is repeated for the three
             // channels because applyGainMap is given a map with one gain per channel.
             cv::merge(std::vector<cv::Mat>{found.gain, found.gain, found.gain}, gain);
             kest::applyGainMap(out, gain);
             return out;
         },
         {{"method", "surface"},
          {"max_gain", 4.0},
          {"mode", "auto"},
          {"shading_only", false},
          {"grey_own_level", true},
          {"estimate", "bright-regions"},
          {"clip", 240},
          {"fallback", "none"},
          {"floor", 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Result r = run(std::string(c.arguments) + " -o out.png --force --json");
        ASSERT_EQ(r.code, 0) << r.err;
        expectSame(c.reference(c.input), read("out.png"));
        // With one input the first line is the frame's record and the summary follows it, so only
        // the text up to the first line break is parsed.
        const nlohmann::json record = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
        // The whole object is compared, so an option that is missing, added or renamed in the
        // record fails the test, and new options must be entered in every case.
        EXPECT_EQ(record["options"], c.options);
    }

    // Without a fallback the cool slide has nothing to measure; with one the
    // record says which method balanced it.
    const Result none = run("balance cool.png -o none.png --estimate bright-regions");
    // Every background pixel of the cool slide has a blue above the default clip of 240, so the
    // bright regions offer nothing to measure and the frame fails. The message must point to the
    // way out.
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("the fallback grey-world or white-patch"), std::string::npos) << none.err;
    const Result patch =
        run("background cool.png -o patch.png --method wavelet --fallback white-patch --json");
    ASSERT_EQ(patch.code, 0) << patch.err;
    // This field stands at the top of the record and names the balance that was used. It is not
    // the method inside the options, which says wavelet or surface.
    EXPECT_EQ(nlohmann::json::parse(patch.out.substr(0, patch.out.find('\n')))["method"], "white-patch");

    // More levels than a frame takes fail that frame, naming the option.
    const Result deep = run("background in.png -o deep.png --method wavelet --levels 9");
    // The limit depends on the size of the frame, so the number is accepted as an option and fails
    // only once the frame is known, with the code of a failed frame.
    EXPECT_EQ(deep.code, 1);
    EXPECT_NE(deep.err.find("levels 9 is more than a 600 × 400 frame takes (1 to 7)"), std::string::npos)
        << deep.err;
    EXPECT_FALSE(fs::exists(path("deep.png")));
}

} // namespace

namespace {

TEST_F(Tool, CtrlCFinishesTheFilesInProgressAndSummarises)
{
    // There must be far more work than one job can finish before the signal arrives, or nothing
    // would be left to interrupt.
    const int count = 60;
    for (int i = 0; i < count; ++i)
        write("in/f" + std::to_string(100 + i) + ".png", slide(700, 500, i + 1));
    // The signal has to reach the tool itself while it runs. run() waits for the end and puts a
    // shell in between, whereas after fork and exec the child's process number is the tool's.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child replaces itself with the tool after sending its error output to a file. If
        // exec fails, _exit ends it with 127 at once, so that the copy of the test program does
        // not go on to run tests and remove the folder.
        const int err = ::open(path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, STDERR_FILENO);
        ::chdir(dir_.c_str());
        ::execl(KESTIMAGE_TOOL, KESTIMAGE_TOOL, "background", "in", "-o", "out", "--jobs", "1",
                (char*)nullptr);
        ::_exit(127);
    }
    // Interrupt as soon as the first result is in place.
    for (int waited = 0; waited < 20000 && !(fs::exists(path("out")) && !fs::is_empty(path("out"))); ++waited)
        ::usleep(1000);
    ::kill(child, SIGINT);
    int status = 0;
    // The child must be collected before its files are looked at. The wait for a first result
    // above gives up after 20000 steps of a millisecond, about 20 seconds, and the signal is sent
    // in either case.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The tool has to catch the signal and leave by itself. A process killed by SIGINT would fail
    // here, even though a shell would report it with the same 130, which is 128 plus the signal's
    // number 2.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::string err = slurp(path("stderr.txt"));
    EXPECT_NE(err.find("not started"), std::string::npos) << err;
    EXPECT_NE(err.find("(interrupted)"), std::string::npos) << err;
    int written = 0;
    for (const auto& entry : fs::directory_iterator(path("out"))) {
        ++written;
        // This text marks the tool's temporary files, and none may remain after the interruption.
        // Each file that is there must also decode, which shows that the one in progress was
        // finished.
        EXPECT_EQ(entry.path().filename().string().find(".kestimage-"), std::string::npos) << entry.path();
        EXPECT_FALSE(cv::imread(entry.path().string()).empty()) << entry.path();
    }
    EXPECT_GE(written, 1);
    // Fewer outputs than inputs proves that the signal arrived in time. If all 60 were written,
    // the checks on an interrupted run would mean nothing.
    EXPECT_LT(written, count);
}

} // namespace
