// The power-spectrum display: the quadrant swap, the display image, the
// choice of window, a process without a display, and (under an X server) the
// windows themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/types_c.h>
#include <opencv2/highgui.hpp>

#include "KestImage.h"
#include "display/display.hpp"
#include "flatfield/flatfield.hpp"
#include "support/private_access.hpp"

namespace {

// Follows a spectrum from the quadrant swap through the logarithmic display image to the windows
// it is shown in. The swap and the image are checked on small matrices with known contents, and
// the private CKestImage methods are reached through C headers that share the matrices' data.
// Displays alternate between two windows by a counter that belongs to the process, so the tests
// either compare it with an earlier reading or, for the real windows, rely on being the first to
// show anything.
void shiftDft(void* source, void* destination)
{
    CKestImage kest;
    (kest.*get(kest::testing::ShiftDftMethod{}))(source, destination);
}

void powerSpectrum(int rows, int cols, CvMat* spectrum)
{
    CKestImage kest;
    (kest.*get(kest::testing::PowerSpectrumMethod{}))(rows, cols, spectrum);
}

// Each element holds its own index, so a value tells where it came from: in a 4 by 4 matrix, 6
// started at row 1, column 2.
cv::Mat counting(int rows, int cols, int type = CV_32SC1)
{
    cv::Mat values(rows, cols, CV_32SC1);
    for (int i = 0; i < rows * cols; ++i)
        values.at<int>(i / cols, i % cols) = i;
    values.convertTo(values, type);
    return values;
}

cv::Mat rowsOf(std::initializer_list<std::initializer_list<int>> rows)
{
    cv::Mat values;
    for (const auto& row : rows) {
        std::vector<int> line(row);
        // The temporary matrix only wraps the vector's memory; push_back copies the row, so the
        // vector may go at the end of the pass.
        values.push_back(cv::Mat(1, static_cast<int>(line.size()), CV_32SC1, line.data()));
    }
    return values;
}

bool same(const cv::Mat& a, const cv::Mat& b)
{
    // Size and type are compared first because cv::norm throws on matrices that differ in them. A
    // largest difference of 0 then means equal values.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(ShiftQuadrants, SwapsTheQuadrantsOf4x4)
{
    cv::Mat values = counting(4, 4);
    kest::shiftQuadrants(values);
    // Quadrants trade places diagonally: 10, from row 2, column 2, arrives at the top left, and 0
    // takes its place.
    EXPECT_TRUE(same(values, rowsOf({{10, 11, 8, 9}, {14, 15, 12, 13}, {2, 3, 0, 1}, {6, 7, 4, 5}})))
        << values;
}

TEST(ShiftQuadrants, OddSizesKeepTheLastRowAndColumn)
{
    cv::Mat values = counting(5, 5);
    kest::shiftQuadrants(values);
    // Half of 5 is 2, so the swap covers the leading 4 by 4 part; row 4 and column 4 keep their
    // values.
    EXPECT_TRUE(same(values, rowsOf({{12, 13, 10, 11, 4},
                                     {17, 18, 15, 16, 9},
                                     {2, 3, 0, 1, 14},
                                     {7, 8, 5, 6, 19},
                                     {20, 21, 22, 23, 24}})))
        << values;
}

TEST(ShiftQuadrants, EvenSwapIsItsOwnInverseAndSingleLinesStay)
{
    cv::RNG rng(4);
    cv::Mat spectrum(6, 8, CV_64FC2);
    rng.fill(spectrum, cv::RNG::UNIFORM, -5, 5);
    const cv::Mat before = spectrum.clone();
    kest::shiftQuadrants(spectrum);
    // Without this check a swap that did nothing would pass the test of two swaps restoring the
    // input.
    EXPECT_FALSE(same(spectrum, before));
    kest::shiftQuadrants(spectrum);
    EXPECT_TRUE(same(spectrum, before));

    // Half of a single row or column is 0, which leaves the quadrants empty.
    for (cv::Mat line : {counting(1, 5), counting(5, 1)}) {
        const cv::Mat unchanged = line.clone();
        kest::shiftQuadrants(line);
        EXPECT_TRUE(same(line, unchanged));
    }
}

TEST(ShiftDFT, SwapsInPlaceOrIntoASeparateDestination)
{
    cv::Mat expected = counting(4, 6, CV_64FC1);
    kest::shiftQuadrants(expected);

    cv::Mat image = counting(4, 6, CV_64FC1);
    IplImage imageHeader = cvIplImage(image);
    // Passing the same header twice asks for the swap in place, as does a null destination further
    // down.
    shiftDft(&imageHeader, &imageHeader);
    EXPECT_TRUE(same(image, expected));

    cv::Mat matrix = counting(4, 6, CV_64FC1);
    CvMat matrixHeader = cvMat(matrix);
    shiftDft(&matrixHeader, nullptr);
    EXPECT_TRUE(same(matrix, expected));

    const cv::Mat original = counting(4, 6, CV_64FC1);
    cv::Mat source = original.clone();
    // The source holds no -1, so an element that was not written would show in the comparison.
    cv::Mat destination(4, 6, CV_64FC1, cv::Scalar(-1));
    CvMat sourceHeader = cvMat(source);
    CvMat destinationHeader = cvMat(destination);
    shiftDft(&sourceHeader, &destinationHeader);
    EXPECT_TRUE(same(destination, expected));
    EXPECT_TRUE(same(source, original));

    cv::Mat mismatched(4, 6, CV_32FC1, cv::Scalar(-1));
    const cv::Mat mismatchedBefore = mismatched.clone();
    CvMat mismatchedHeader = cvMat(mismatched);
    // Single precision against double: the call must leave both matrices alone, not convert or
    // swap in place.
    shiftDft(&sourceHeader, &mismatchedHeader);
    EXPECT_TRUE(same(source, original));
    EXPECT_TRUE(same(mismatched, mismatchedBefore));

    shiftDft(nullptr, nullptr);
}

// OpenCV's vectorised logarithm and its scalar one may differ in the last
// bit, so values that pass through ln are compared to within a few ulps.
constexpr double kLogTolerance = 1e-14;

// The element at row 0, column 0 is the zero frequency, which the quadrant swap brings to the
// centre of the image.
cv::Mat spectrumOf(cv::Size size, cv::Vec2d background, cv::Vec2d origin)
{
    cv::Mat spectrum(size, CV_64FC2, cv::Scalar(background[0], background[1]));
    spectrum.at<cv::Vec2d>(0, 0) = origin;
    return spectrum;
}

TEST(PowerSpectrumImage, SingleBrightPointLandsAtTheCentre)
{
    for (const cv::Size& size : {cv::Size(4, 4), cv::Size(5, 5), cv::Size(6, 4), cv::Size(3, 7)}) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        // The magnitude of (3, 4) is 5, so the logarithms run from ln 1 = 0 to ln 6. A minimum of
        // 0 makes the offset 0, and the scaled values are exactly 0 and 1 apart from rounding.
        const cv::Mat image = kest::powerSpectrumImage(spectrumOf(size, {0, 0}, {3, 4}));
        ASSERT_EQ(image.type(), CV_64FC1);
        ASSERT_EQ(image.size(), size);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const bool centre = y == size.height / 2 && x == size.width / 2;
                EXPECT_NEAR(image.at<double>(y, x), centre ? 1.0 : 0.0, kLogTolerance) << x << ", " << y;
            }
    }
}

TEST(PowerSpectrumImage, OffsetDividesByElevenLessTheMinimumNotByTheRange)
{
    // Magnitudes 1 everywhere and 3 at the origin: ln 2 to ln 4.
    const cv::Mat image = kest::powerSpectrumImage(spectrumOf({4, 4}, {0, 1}, {3, 0}));
    const double low = std::log(2.0);
    const double high = std::log(4.0);
    // Here the offset is about -0.693 / 10.307 = -0.067. The centre comes to about 1.933 and the
    // rest to about 0.933, so the image is not confined to 0 to 1.
    const double offset = -low / (11 - low);
    EXPECT_NEAR(image.at<double>(2, 2), high / (high - low) + offset, kLogTolerance);
    EXPECT_NEAR(image.at<double>(0, 0), low / (high - low) + offset, kLogTolerance);
    EXPECT_NEAR(image.at<double>(3, 1), low / (high - low) + offset, kLogTolerance);
}

// A level whose logarithm, taken by OpenCV over a matrix of the given size,
// is exactly 11.
double levelWithLogEleven(cv::Size size)
{
    double level = std::exp(11.0);
    // The rounded exp(11) need not have a logarithm of exactly 11, so neighbouring doubles are
    // tried downwards. If none fits, the result is 0, which the caller asserts against.
    for (int step = 0; step < 1000; ++step, level = std::nextafter(level, 0.0)) {
        cv::Mat logs(size, CV_64FC1, cv::Scalar(level));
        cv::log(logs, logs);
        if (cv::countNonZero(logs != 11.0) == 0)
            return level;
    }
    return 0;
}

TEST(PowerSpectrumImage, UniformOrMinimumElevenGivesBlack)
{
    // With equal minimum and maximum the range is 0 and there is nothing to divide by; the image
    // must be black.
    const cv::Mat uniform = kest::powerSpectrumImage(spectrumOf({5, 4}, {2, 0}, {2, 0}));
    EXPECT_TRUE(same(uniform, cv::Mat::zeros(4, 5, CV_64FC1)));

    const cv::Size size(4, 4);
    const double level = levelWithLogEleven(size);
    ASSERT_GT(level, 0);
    // Magnitude level - 1 everywhere (so ln(1 + magnitude) is 11) but at the origin.
    const cv::Mat atEleven = kest::powerSpectrumImage(spectrumOf(size, {level - 1, 0}, {1e6, 0}));
    // A minimum of 11 makes the offset's divisor 11 - 11 = 0. The 1e6 at the origin keeps the
    // range above 0, so this is a different case from the uniform one.
    EXPECT_TRUE(same(atEleven, cv::Mat::zeros(size, CV_64FC1))) << atEleven;
}

TEST(SpectrumWindowName, AlternatesBetweenSrcAndDst)
{
    EXPECT_STREQ(kest::spectrumWindowName(0), "src");
    EXPECT_STREQ(kest::spectrumWindowName(1), "dst");
    EXPECT_STREQ(kest::spectrumWindowName(2), "src");
    EXPECT_STREQ(kest::spectrumWindowName(3), "dst");
}

// Refused before any window is touched, so this runs without a display too.
TEST(PowerSpectrum, IgnoresAMissingOrMismatchedSpectrum)
{
    cv::Mat spectrum = spectrumOf({6, 4}, {0, 0}, {1, 0});
    CvMat header = cvMat(spectrum);
    powerSpectrum(4, 6, nullptr);
    // The spectrum has 4 rows and 6 columns, and the arguments are rows, then columns: the first
    // call swaps them and the next asks for a column too many.
    powerSpectrum(6, 4, &header);
    powerSpectrum(4, 7, &header);
    cv::Mat singlePrecision(4, 6, CV_32FC2, cv::Scalar::all(1));
    CvMat singleHeader = cvMat(singlePrecision);
    powerSpectrum(4, 6, &singleHeader);
    EXPECT_TRUE(same(spectrum, spectrumOf({6, 4}, {0, 0}, {1, 0}))) << "the spectrum is read only";
}

// Registered to run with DISPLAY and WAYLAND_DISPLAY unset: the window
// backend would abort the process, so nothing is shown, and every display
// still takes its turn.
TEST(PowerSpectrumHeadless, SkipsTheWindowsAndKeepsCounting)
{
    if (kest::hasDisplay())
        GTEST_SKIP() << "a display is set";
    const cv::Mat spectrum = spectrumOf({64, 48}, {0, 0}, {3, 4});
    const cv::Mat before = spectrum.clone();
    CvMat header = cvMat(spectrum);
    // Other tests in the same process may already have counted displays, so only the increase is
    // checked.
    const int count = kest::displayCount();
    powerSpectrum(48, 64, &header);
    EXPECT_EQ(kest::displayCount(), count + 1);
    // A null name says that no window was used, yet the turn is counted.
    EXPECT_EQ(kest::showPowerSpectrum(spectrum), nullptr);
    EXPECT_EQ(kest::displayCount(), count + 2);
    powerSpectrum(48, 65, &header);
    EXPECT_EQ(kest::displayCount(), count + 2) << "a refused call is no display";
    EXPECT_TRUE(same(spectrum, before));
}

bool isShown(const char* window)
{
    // The property is not positive for a window that does not exist, so a window never created
    // reads as not shown.
    return cv::getWindowProperty(window, cv::WND_PROP_VISIBLE) > 0;
}

// The only test that shows windows, so the process's first display is its
// own. Registered to run under a virtual X server.
TEST(PowerSpectrumDisplay, ShowsInSrcThenDstThenSrc)
{
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY is treated like an unset one.
    if (display == nullptr || *display == '\0')
        GTEST_SKIP() << "no X display";
    const cv::Mat spectrum = spectrumOf({64, 48}, {0, 0}, {3, 4});

    EXPECT_STREQ(kest::showPowerSpectrum(spectrum), "src");
    // Highgui handles window events inside waitKey, so the window gets its chance to appear before
    // its state is read.
    cv::waitKey(1);
    EXPECT_TRUE(isShown("src"));
    EXPECT_FALSE(isShown("dst"));
    EXPECT_EQ(cv::getWindowProperty("src", cv::WND_PROP_AUTOSIZE), 0) << "flags 0: not fitted to the image";

    EXPECT_STREQ(kest::showPowerSpectrum(spectrum), "dst");
    cv::waitKey(1);
    EXPECT_TRUE(isShown("dst"));
    EXPECT_STREQ(kest::showPowerSpectrum(spectrum), "src");

    // The method shows the fourth display (in "dst"); the calls it refuses show nothing.
    CvMat header = cvMat(spectrum);
    powerSpectrum(48, 64, &header);
    powerSpectrum(48, 65, &header);
    powerSpectrum(48, 64, nullptr);
    cv::waitKey(1);
    // The accepted call above took the fourth turn, so this fifth display falls to "src" again.
    EXPECT_STREQ(kest::showPowerSpectrum(spectrum), "src");
    cv::destroyAllWindows();
}

} // namespace
