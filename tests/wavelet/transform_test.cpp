// The lifting transform: the one-dimensional step's end rules, the strip-wise
// column passes bit for bit against a column-at-a-time reference, the round
// trip, and the images the transform must leave alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core/core_c.h>

#include "facade/facade.hpp"
#include "reference.hpp"
#include "support/private_access.hpp"
#include "support/thread_counts.hpp"
#include "wavelet/wavelet.hpp"

namespace {

// Holds the library's lifting transform to fixed coefficients for one step and to the plain
// reference transform for whole images. Most image tests follow one path: an input from a seeded
// generator or a formula is cloned, because the transforms write in place, one clone goes through
// the library and another through the reference, and the two are compared bit for bit. Other tests
// check properties that need no reference, such as the round trip, a constant image and refused
// inputs. The last ones cover the entry points that take OpenCV image headers.
struct Vector {
    const char* name;
    std::vector<float> samples;
    std::vector<float> coefficients; // approximations, then details
};

// For the ramp the approximations start as 1, 3, 5, 7 and the details as 2, 4, 6, 8. Prediction
// leaves 0, 0, 0, 2, the update turns the last approximation into 7 + (0 + 2) / 4 = 7.5, and
// scaling by the root of 2 gives 10.6066 and 1.4142.
TEST(LiftingStep, EndRulesOnRampAndImpulses)
{
    const std::vector<Vector> cases = {
        // The ramp's last detail is not 0: it is predicted from the last two
        // approximations, not from a mirrored one.
        {"ramp",
         {1, 2, 3, 4, 5, 6, 7, 8},
         {1.41421354f, 4.2426405f, 7.07106781f, 10.6066017f, 0, 0, 0, 1.41421354f}},
        // The first approximation takes the first two details.
        {"first impulse",
         {1, 0, 0, 0, 0, 0, 0, 0},
         {1.23743689f, -0.176776692f, 0, 0, -0.353553385f, 0, 0, 0}},
        {"last impulse", {0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0.353553385f, 0, 0, 0, 0.707106769f}},
    };
    for (const Vector& v : cases) {
        SCOPED_TRACE(v.name);
        std::vector<float> coefficients(8), samples(8);
        kest::forwardStep(v.samples.data(), coefficients.data(), 8);
        // Exact equality is possible because nine significant digits are enough to name one float.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(coefficients[i], v.coefficients[i]) << "coefficient " << i;
        // The inverse gets the coefficients just computed, not the table's. Scaling up and down
        // again rounds, hence the small tolerance.
        kest::inverseStep(coefficients.data(), samples.data(), 8);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(samples[i], v.samples[i], 4 * FLT_EPSILON) << "sample " << i;
    }
    // The ramp comes back exactly.
    std::vector<float> coefficients(8), samples(8);
    // Exact here, unlike the tolerance in the loop: the vectors are compared element by element
    // with ==.
    kest::forwardStep(cases[0].samples.data(), coefficients.data(), 8);
    kest::inverseStep(coefficients.data(), samples.data(), 8);
    EXPECT_EQ(samples, cases[0].samples);
}

// Both sides must be multiples of 2^levels with at least 2 left after division, as 320 x 32 at 4
// levels leaves 20 x 2. The reference leaves any other shape unchanged, so a case with one would
// no longer exercise the lifting.
struct Shape {
    int width;
    int height;
    int levels;
};

// Widths below, at and across the strips the column pass works in, heights
// down to the smallest the levels allow.
const Shape kShapes[] = {{4, 4, 1},    {8, 12, 1},   {24, 16, 3},  {32, 8, 2},   {40, 36, 1},
                         {72, 24, 2},  {96, 64, 4},  {200, 48, 3}, {64, 160, 4}, {66, 6, 1},
                         {160, 96, 1}, {48, 256, 3}, {320, 32, 4}};

// The same seed and size give the same samples, so a failure can be repeated.
cv::Mat randomImage(int width, int height, uint64 seed)
{
    cv::Mat image(height, width, CV_32FC1);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, -128.0f, 128.0f);
    return image;
}

// Patterns whose coefficients stress the end rules and the pass order.
cv::Mat structuredImage(int width, int height, int kind)
{
    cv::Mat image(height, width, CV_32FC1);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            float v = 0;
            switch (kind) {
            // Interior predictions on a plane are exact but for rounding, so what remains comes
            // from the end rules.
            case 0: v = 0.37f * c - 1.3f * r; break;                       // a plane
            // Opposite extreme to the plane: along a row the details reach 200 in magnitude and
            // the update cancels the approximations, as in -100 + (200 + 200) / 4 = 0.
            case 1: v = ((r + c) % 2 ? 100.0f : -100.0f); break;           // a checkerboard
            // The two magnitudes are a factor of 1e9 apart, more than a float's 24 bits can hold
            // in one sum, so a different order of additions can show in the bits.
            case 2: v = (r == height - 1 || c == 0) ? 1e6f : 1e-3f; break; // edges, wide range
            default: v = std::sin(0.3f * c) * std::cos(0.17f * r) * 50.0f; break;
            }
            image.at<float>(r, c) = v;
        }
    return image;
}

void expectSameBits(const cv::Mat& actual, const cv::Mat& expected)
{
    // Filled in before the message is streamed. It stays at (0, 0) if the sizes or types differ,
    // as no sample is compared then.
    cv::Point where;
    EXPECT_TRUE(kest::reference::sameBits(actual, expected, &where)) << "first difference at " << where;
}

TEST(Transform, MatchesColumnAtATimeReferenceBitForBit)
{
    // Raised once per shape, so no two shapes share a random seed.
    uint64 seed = 1;
    for (const Shape& s : kShapes) {
        // Five inputs per shape: one random image, then the four patterns, so input 0 in a trace
        // is the random one.
        std::vector<cv::Mat> inputs = {randomImage(s.width, s.height, seed++)};
        for (int kind = 0; kind < 4; ++kind)
            inputs.push_back(structuredImage(s.width, s.height, kind));
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " levels " +
                         std::to_string(s.levels) + " input " + std::to_string(i));
            cv::Mat forward = inputs[i].clone(), expected = inputs[i].clone();
            kest::forwardTransform(forward, s.levels);
            kest::reference::dwt(expected, s.levels);
            expectSameBits(forward, expected);
            // The inverse on its own input, which need not come from the
            // forward transform (the band filter changes it).
            cv::Mat inverse = inputs[i].clone();
            expected = inputs[i].clone();
            kest::inverseTransform(inverse, s.levels);
            kest::reference::idwt(expected, s.levels);
            expectSameBits(inverse, expected);
        }
    }
}

// Large enough for the passes to be cut into pieces on the pool; 1000 columns
// end in a strip narrower than the others at every level.
TEST(Transform, SameBitsAtEveryThreadCount)
{
    const Shape shapes[] = {{1024, 768, 3}, {1000, 512, 3}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const cv::Mat input = randomImage(s.width, s.height, 7);
        // The expected images are computed once, outside the thread loop, so all runs are held to
        // the same bits.
        cv::Mat forwardExpected = input.clone(), inverseExpected = input.clone();
        kest::reference::dwt(forwardExpected, s.levels);
        kest::reference::idwt(inverseExpected, s.levels);
        kest::testing::atEveryThreadCount([&] {
            // Fresh clones on each call, since the transforms overwrite their argument.
            cv::Mat forward = input.clone(), inverse = input.clone();
            kest::forwardTransform(forward, s.levels);
            kest::inverseTransform(inverse, s.levels);
            expectSameBits(forward, forwardExpected);
            expectSameBits(inverse, inverseExpected);
        });
    }
}

// A source replaces the image's samples on the way in, a sink takes the
// restored rows on the way out; the coefficients are the same.
TEST(Transform, RowsFromASourceAndToASink)
{
    const cv::Mat input = randomImage(1000, 512, 3);
    cv::Mat expected = input.clone();
    kest::reference::dwt(expected, 3);
    kest::testing::atEveryThreadCount([&] {
        cv::Mat forward(input.size(), CV_32FC1, cv::Scalar(7.0f)); // never read
        // The source is called with a row index and must fill that whole row of samples. Had the
        // filler value 7 been used instead, the coefficients would differ from the reference.
        kest::forwardTransform(forward, 3, [&](int r, float* samples) {
            std::copy(input.ptr<float>(r), input.ptr<float>(r) + input.cols, samples);
        });
        expectSameBits(forward, expected);

        cv::Mat restored(input.size(), CV_32FC1, cv::Scalar(0.0f));
        cv::Mat inverse = forward.clone();
        kest::inverseTransform(inverse, 3, [&](int r, const float* samples) {
            std::copy(samples, samples + input.cols, restored.ptr<float>(r));
        });
        // The reference inverts the same coefficients. Comparing with the input instead would fail
        // on bits, because the round trip is exact only to within rounding.
        cv::Mat plain = forward.clone();
        kest::reference::idwt(plain, 3);
        expectSameBits(restored, plain);
    });
}

TEST(Transform, WorksOnRowsWithGapsAndLeavesTheRestAlone)
{
    cv::Mat outer = randomImage(150, 70, 99);
    const cv::Mat before = outer.clone();
    // Leaves a border on all four sides: columns 5 to 132 of 150 and rows 3 to 66 of 70 are
    // inside.
    const cv::Rect inside(5, 3, 128, 64);
    cv::Mat view = outer(inside);
    // The clone is stored without gaps, while the view keeps the outer image's row step, so the
    // comparison shows whether the step is respected.
    cv::Mat expected = view.clone();
    kest::forwardTransform(view, 3);
    kest::reference::dwt(expected, 3);
    expectSameBits(view, expected);
    kest::inverseTransform(view, 3);
    kest::reference::idwt(expected, 3);
    expectSameBits(view, expected);
    // Nonzero outside the view only, which limits the norm to the border that must not change.
    cv::Mat mask(outer.size(), CV_8U, cv::Scalar(255));
    mask(inside).setTo(0);
    EXPECT_EQ(cv::norm(outer, before, cv::NORM_INF, mask), 0.0);
}

TEST(Transform, ForwardThenInverseRestoresTheImage)
{
    for (int levels = 1; levels <= 4; ++levels) {
        SCOPED_TRACE("levels " + std::to_string(levels));
        const cv::Mat original = randomImage(160, 128, 7 + levels);
        cv::Mat image = original.clone();
        kest::forwardTransform(image, levels);
        // Without this, a forward and an inverse that both did nothing would pass the round trip.
        ASSERT_GT(cv::norm(image, original, cv::NORM_INF), 1.0);
        kest::inverseTransform(image, levels);
        // Samples are below 128 in magnitude, where one unit in the last
        // place is 2^-17 to 2^-16: a few of them per level.
        EXPECT_LE(cv::norm(image, original, cv::NORM_INF), 8.0 * levels / 65536.0);
    }
}

// Predicting a constant from itself leaves exactly 0, so the update adds nothing and only the
// scaling acts on the approximations.
TEST(Transform, ConstantImageHasNoDetailAtAnyLevel)
{
    for (const float c : {-37.25f, 72.0f, 127.0f})
        for (int levels = 1; levels <= 4; ++levels) {
            SCOPED_TRACE(std::to_string(c) + " with levels " + std::to_string(levels));
            cv::Mat image(48, 64, CV_32FC1, cv::Scalar(c));
            kest::forwardTransform(image, levels);
            // One factor for the row pass and one for the column pass of each level, multiplied
            // separately so that the rounding follows the passes. One level takes 72 to about 144.
            float approximation = c;
            for (int l = 0; l < levels; ++l)
                approximation = approximation * kest::kLiftingScale * kest::kLiftingScale;
            const cv::Rect band(0, 0, 64 >> levels, 48 >> levels);
            for (int r = 0; r < image.rows; ++r)
                for (int col = 0; col < image.cols; ++col)
                    ASSERT_EQ(image.at<float>(r, col), band.contains({col, r}) ? approximation : 0.0f)
                        << "at " << col << ", " << r;
            // The band is already constant, so flattening may change it by rounding but still
            // writes a single value, and the inverse must return a single value too.
            kest::flattenApproximation(image, levels);
            kest::inverseTransform(image, levels);
            // One constant again, to within the rounding of the scalings.
            double low, high;
            cv::minMaxLoc(image, &low, &high);
            EXPECT_EQ(low, high);
            EXPECT_NEAR(low, c, 4 * std::abs(c) * FLT_EPSILON);
        }
}

struct Refusal {
    const char* name;
    cv::Mat image;
    int levels;
};

// Each refused image must come out of all three functions with its size, type and samples
// unchanged.
TEST(Transform, LeavesImagesItCannotTransformAlone)
{
    auto random = [](int width, int height) { return randomImage(width, height, width * 31 + height); };
    cv::Mat bytes(16, 16, CV_8UC1);
    cv::randu(bytes, 0, 256);
    cv::Mat colour(16, 16, CV_32FC3);
    cv::randu(colour, -1.0f, 1.0f);
    // The exact 2^levels cases divide evenly but would leave one coefficient on a side, where the
    // lifting needs two. 40 levels have to be refused before a shift, since shifting a 32-bit int
    // that far is undefined.
    const std::vector<Refusal> refusals = {
        {"width not a multiple of 2^levels", random(24, 16), 4},
        {"height not a multiple of 2^levels", random(32, 24), 4},
        {"width exactly 2^levels", random(16, 64), 4},
        {"height exactly 2^levels", random(4096, 16), 4},
        {"no levels", random(16, 16), 0},
        {"negative levels", random(16, 16), -1},
        {"more levels than an int side allows", random(16, 16), 40},
        {"8-bit samples", bytes, 1},
        {"three channels", colour, 1},
        {"empty", cv::Mat(), 1},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Copying a cv::Mat shares its samples, so without the clone the comparison below would be
        // of the image with itself.
        cv::Mat image = r.image.clone();
        kest::forwardTransform(image, r.levels);
        kest::inverseTransform(image, r.levels);
        kest::flattenApproximation(image, r.levels);
        EXPECT_EQ(image.size(), r.image.size());
        EXPECT_EQ(image.type(), r.image.type());
        EXPECT_TRUE(r.image.empty() || cv::norm(image, r.image, cv::NORM_INF) == 0.0);
    }
    // The same 24 x 16 image that 4 levels refuse is transformed with 3.
    cv::Mat image = random(24, 16);
    const cv::Mat before = image.clone();
    kest::forwardTransform(image, 3);
    // Shows that the refusal above came from the level count: with 3 levels, 24 x 16 leaves a 3 x
    // 2 band.
    EXPECT_GT(cv::norm(image, before, cv::NORM_INF), 0.0);
}

TEST(Transform, OpenCvImagesAreTakenWholeWhateverTheirRegion)
{
    EXPECT_TRUE(kest::wholeFloatImage(nullptr).empty());

    cv::Mat floats(12, 20, CV_32FC1, cv::Scalar(1));
    IplImage header = cvIplImage(floats);
    // A region of 8 x 4 inside the 20 x 12 image, which the returned matrix is expected to ignore.
    cvSetImageROI(&header, cvRect(2, 2, 8, 4));
    const cv::Mat whole = kest::wholeFloatImage(&header);
    cvResetImageROI(&header);
    EXPECT_EQ(whole.size(), floats.size());
    // The same pointer means the result is a view of the caller's samples, so a transform through
    // it changes the original image.
    EXPECT_EQ(whole.data, floats.data);
    EXPECT_EQ(whole.step, floats.step);

    // Samples that are not single-channel float yield an empty matrix, the same answer as for a
    // null image.
    cv::Mat bytes(12, 20, CV_8UC1);
    IplImage byteHeader = cvIplImage(bytes);
    EXPECT_TRUE(kest::wholeFloatImage(&byteHeader).empty());
    cv::Mat colour(12, 20, CV_32FC3);
    IplImage colourHeader = cvIplImage(colour);
    EXPECT_TRUE(kest::wholeFloatImage(&colourHeader).empty());
}

TEST(Transform, MethodsTransformTheWholeImageAndSkipNull)
{
    CKestImage kest;
    const cv::Mat original = randomImage(48, 32, 3);
    cv::Mat image = original.clone();
    // The header points at the matrix's own samples, so what the methods write can be read back
    // from the matrix.
    IplImage header = cvIplImage(image);
    cvSetImageROI(&header, cvRect(8, 8, 16, 16));
    cv::Mat expected = original.clone();

    (kest.*get(kest::testing::DwtMethod{}))(&header, 2);
    // The expected image goes through the same three steps as the actual one, each on the result
    // before it, so a mismatch appears at the first step that differs.
    kest::reference::dwt(expected, 2);
    expectSameBits(image, expected);
    (kest.*get(kest::testing::DwFilterMethod{}))(&header, 2);
    kest::reference::flatten(expected, 2);
    expectSameBits(image, expected);
    (kest.*get(kest::testing::IdwtMethod{}))(&header, 2);
    kest::reference::idwt(expected, 2);
    expectSameBits(image, expected);
    // Releases the region that cvSetImageROI allocated in the header. The null calls that follow
    // have no result to compare; they pass by returning.
    cvResetImageROI(&header);

    (kest.*get(kest::testing::DwtMethod{}))(nullptr, 2);
    (kest.*get(kest::testing::IdwtMethod{}))(nullptr, 2);
    (kest.*get(kest::testing::DwFilterMethod{}))(nullptr, 2);
}

} // namespace
