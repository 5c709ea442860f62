// Frequency-domain flat fielding: the fill values, the illumination planes,
// the gain map and the whole chain against plain ones, and the public call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "flatfield/flatfield.hpp"
#include "support/same_bits.hpp"
#include "support/thread_counts.hpp"

namespace {

using kest::testing::sameBits;

// The gain map as first described: scale back, blur the whole image, divide
// every sample.
cv::Mat plainGainMap(const cv::Mat& illumination, const cv::Scalar& means, cv::Size size)
{
    cv::Mat scaled, blurred;
    // The order matters for matching bits: the cubic scaling rounds to 8 bits first, and the blur
    // then works on those rounded samples at the final size.
    cv::resize(illumination, scaled, size, 0, 0, cv::INTER_CUBIC);
    cv::GaussianBlur(scaled, blurred, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
    cv::Mat gains(size, CV_32FC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int s = blurred.at<cv::Vec3b>(y, x)[c];
                // The quotient is formed in double and narrowed once to float. A mean of 100 over
                // a sample of 200 gives 0.5; a sample of 0 gives the mean itself.
                gains.at<cv::Vec3f>(y, x)[c] = static_cast<float>(means[c] / (s == 0 ? 1 : s));
            }
        }
    }
    return gains;
}

cv::Mat plainBlur(const cv::Mat& plane)
{
    cv::Mat out;
    cv::GaussianBlur(plane, out, {3, 3}, 0, 0, cv::BORDER_REPLICATE);
    return out;
}

// Inverse transform, exp - 1 of the real parts, rounded to 8 bits.
cv::Mat plainLevels(cv::Mat spectrum)
{
    // The matrix is passed as a header, so this in-place transform overwrites the caller's
    // spectrum too. The scale flag divides by the number of samples, without which the exponential
    // below would overflow.
    cv::dft(spectrum, spectrum, cv::DFT_INVERSE | cv::DFT_SCALE);
    cv::Mat logPlane(spectrum.size(), CV_64FC1);
    for (int y = 0; y < spectrum.rows; ++y)
        for (int x = 0; x < spectrum.cols; ++x)
            logPlane.at<double>(y, x) = spectrum.at<cv::Vec2d>(y, x)[0];
    cv::exp(logPlane, logPlane);
    // Undoes the + 1 taken before the logarithm. The conversion to 8 bits then rounds to nearest
    // and saturates, unlike the truncating fill value.
    logPlane -= 1.0;
    cv::Mat levels;
    logPlane.convertTo(levels, CV_8U);
    return levels;
}

// The illumination planes as first described: the filters built for the
// call, each plane painted (repair without colour, light fitting with it),
// blurred, taken through the logarithm, both filtered spectra and back, its
// 16-pixel frame from the Butterworth result with that result's outermost
// rows and columns repeated from their neighbours, then a median and eight
// Gaussians. Without colour only blue is worked and copied.
void plainIllumination(cv::Mat (&planes)[3], const cv::Mat& mask, const kest::FlatFieldSetup& setup)
{
    cv::Mat gaussian = cv::Mat::zeros(512, 512, CV_64FC2);
    cv::Mat butterworth = cv::Mat::zeros(512, 512, CV_64FC2);
    kest::buildFrequencyFilter(gaussian, kest::FilterKind::Gaussian, 8, 0, false, false);
    kest::buildFrequencyFilter(butterworth, kest::FilterKind::Butterworth, 8, 2, false, true);
    for (int k = 0; k < 3; ++k) {
        // Plane 0 is finished by the time k reaches 1, so both copies receive the filtered result
        // and not the input.
        if (setup.grey && k >= 1) {
            planes[0].copyTo(planes[1]);
            planes[0].copyTo(planes[2]);
            break;
        }
        cv::Mat& plane = planes[k];
        const double mean = setup.means[k];
        // Truncates, and saturates from 256 on: 130.7 gives 130, 255.9 gives 255 and 300 gives
        // 255. The test comes before the cast because a plain narrowing of 300 would wrap.
        const unsigned char fill = mean >= 256 ? 255 : static_cast<unsigned char>(static_cast<int>(mean));
        if (setup.grey)
            kest::repairIllumination(mask, plane, fill);
        else
            kest::fitLight(mask, plane, setup.level, fill, {0, 0, 512, 512});
        plane = plainBlur(plane);

        cv::Mat logPlane;
        plane.convertTo(logPlane, CV_64F);
        // Keeps black samples finite: 0 becomes log 1 = 0 instead of minus infinity.
        logPlane += 1.0;
        cv::log(logPlane, logPlane);
        // The second channel holds the imaginary parts and starts at zero. With complex input the
        // transform yields the full spectrum, which matches the two-channel 512 x 512 filters
        // element by element.
        cv::Mat spectrum = cv::Mat::zeros(512, 512, CV_64FC2);
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                spectrum.at<cv::Vec2d>(y, x)[0] = logPlane.at<double>(y, x);
        cv::dft(spectrum, spectrum);
        cv::Mat frameSpectrum;
        // This product must come first, since the next one overwrites the unfiltered spectrum that
        // both need.
        cv::mulSpectrums(spectrum, butterworth, frameSpectrum, cv::DFT_ROWS);
        cv::mulSpectrums(spectrum, gaussian, spectrum, cv::DFT_ROWS);
        plane = plainLevels(spectrum);
        cv::Mat frame = plainLevels(frameSpectrum);

        // Rows go before columns so that the corners are right too: (0, 0) takes the value of (0,
        // 1), which by then holds that of (1, 1).
        frame.row(1).copyTo(frame.row(0));
        frame.row(510).copyTo(frame.row(511));
        for (int y = 0; y < 512; ++y) {
            frame.at<unsigned char>(y, 0) = frame.at<unsigned char>(y, 1);
            frame.at<unsigned char>(y, 511) = frame.at<unsigned char>(y, 510);
        }
        // The frame covers indices 0 to 15 and 496 to 511 in both directions. The joint between
        // the two results is still sharp here; the median and the Gaussians that follow run across
        // it.
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                if (y < 16 || y >= 496 || x < 16 || x >= 496)
                    plane.at<unsigned char>(y, x) = frame.at<unsigned char>(y, x);

        cv::Mat median;
        cv::medianBlur(plane, median, 3);
        plane = median;
        for (int pass = 0; pass < 8; ++pass)
            plane = plainBlur(plane);
    }
}

int countDifferent(const cv::Mat& a, const cv::Mat& b)
{
    // The comparison keeps the channel count and countNonZero takes one channel, so colour images
    // have to be passed through reshape(1).
    return cv::countNonZero(a != b);
}

// Values on both sides of the limit: 255.9 still truncates to 255, while 256.0 is the first that
// needs the saturation.
TEST(DftFlatFielding, FillValueTruncatesAndSaturates)
{
    EXPECT_EQ(kest::fillValue(120.9), 120);
    EXPECT_EQ(kest::fillValue(0.5), 0);
    EXPECT_EQ(kest::fillValue(255.9), 255);
    EXPECT_EQ(kest::fillValue(256.0), 255);
    EXPECT_EQ(kest::fillValue(300.0), 255); // would wrap to 44
}

TEST(DftFlatFielding, GainMapMatchesThePlainOne)
{
    cv::RNG rng(11);
    cv::Mat illumination(512, 512, CV_8UC3);
    rng.fill(illumination, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(illumination.clone(), illumination, {9, 9}, 0);
    // In this strip blue takes the zero case and green divides by a true 1, so away from its edge
    // their gains are the means themselves, 83.3333 and 100. The fractional means make any
    // difference in rounding visible in the bits.
    illumination(cv::Rect(0, 0, 60, 512)).setTo(cv::Scalar(0, 1, 255)); // zero samples divide by 1
    const cv::Scalar means(83.3333, 100, 125.7);
    // The sizes shrink and enlarge, mix both in one image (2000 x 33, 7 x 1000), and go down to a
    // single pixel, where the blur has nothing but replicated border around it.
    for (const cv::Size size : {cv::Size(100, 80), cv::Size(1, 1), cv::Size(33, 70), cv::Size(517, 301),
                                cv::Size(2000, 33), cv::Size(7, 1000)}) {
        SCOPED_TRACE(::testing::Message() << size);
        const cv::Mat expected = plainGainMap(illumination, means, size);
        kest::testing::atEveryThreadCount([&] {
            // A new map for each run, so that a result left by an earlier thread count cannot pass
            // for this one's.
            cv::Mat gains(size, CV_32FC3);
            kest::writeGainMap(illumination, means, gains);
            EXPECT_TRUE(sameBits(gains, expected));
        });
    }
}

TEST(DftFlatFielding, GainMapWritesOnlyItsRegion)
{
    const cv::Mat illumination(512, 512, CV_8UC3, cv::Scalar(50, 100, 200));
    cv::Mat whole(60, 90, CV_32FC3, cv::Scalar::all(-1));
    // The region's rows are not contiguous: each is followed by samples of the whole that belong
    // to its surroundings. The gains here are positive, so any sample no longer at -1 was written.
    cv::Mat region = whole(cv::Rect(10, 5, 70, 40));
    kest::writeGainMap(illumination, {100, 100, 100}, region);
    EXPECT_EQ(cv::countNonZero(whole.reshape(1) != -1), 70 * 40 * 3);
    // The gains are 100 / 50 = 2, 100 / 100 = 1 and 100 / 200 = 0.5, so 0.5 identifies red, and
    // its count of one per pixel also shows that the channel order is kept.
    EXPECT_EQ(cv::countNonZero(region.reshape(1) == 0.5f), 70 * 40); // red: 100 / 200
}

TEST(DftFlatFielding, UniformPlanesStayUniform)
{
    cv::Mat planes[3] = {cv::Mat(512, 512, CV_8UC1, cv::Scalar(40)),
                         cv::Mat(512, 512, CV_8UC1, cv::Scalar(120)),
                         cv::Mat(512, 512, CV_8UC1, cv::Scalar(200))};
    // Each fill equals the level of its plane, so painting changes nothing whatever the mask
    // selects. What remains is the round trip: a constant has energy at frequency zero alone,
    // which the filters must pass unchanged for 40 to come back as 40.
    const kest::FlatFieldSetup setup{false, 10, {40, 120, 200, 0}};
    kest::estimateIllumination(planes, cv::Mat::zeros(512, 512, CV_8UC1), setup);
    EXPECT_EQ(cv::countNonZero(planes[0] != 40), 0);
    EXPECT_EQ(cv::countNonZero(planes[1] != 120), 0);
    EXPECT_EQ(cv::countNonZero(planes[2] != 200), 0);
}

TEST(DftFlatFielding, GreyCaseWorksOnBlueAlone)
{
    cv::Mat blue(512, 512, CV_8UC1);
    // A ramp from 80 to 207, with no constant plane that the filters could return unchanged.
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x)
            blue.at<unsigned char>(y, x) = static_cast<unsigned char>(80 + (x + 2 * y) / 12);
    // Green and red start at 9 and 250, far from the ramp, so they can equal the blue result only
    // if they were overwritten by it.
    cv::Mat planes[3] = {blue.clone(), cv::Mat(512, 512, CV_8UC1, cv::Scalar(9)),
                         cv::Mat(512, 512, CV_8UC1, cv::Scalar(250))};
    cv::Mat mask(512, 512, CV_8UC1, cv::Scalar(255));
    const kest::FlatFieldSetup setup{true, 0, {110, 110, 110, 0}};
    kest::estimateIllumination(planes, mask, setup);
    EXPECT_GT(countDifferent(planes[0], blue), 0);
    EXPECT_EQ(countDifferent(planes[1], planes[0]), 0);
    EXPECT_EQ(countDifferent(planes[2], planes[0]), 0);
}

TEST(DftFlatFielding, FillOfAMeanAbove255Saturates)
{
    cv::Mat planes[3];
    for (cv::Mat& plane : planes)
        plane = cv::Mat(512, 512, CV_8UC1, cv::Scalar(30));
    const kest::FlatFieldSetup setup{false, 10, {300, 100, 100, 0}};
    // The mask is 255 everywhere, above the level of 10, so no background is left and the planes
    // of 30 take their fills throughout. Blue would come out as 44 if its mean of 300 wrapped.
    kest::estimateIllumination(planes, cv::Mat(512, 512, CV_8UC1, cv::Scalar(255)), setup);
    EXPECT_EQ(cv::countNonZero(planes[0] != 255), 0);
    EXPECT_EQ(cv::countNonZero(planes[1] != 100), 0);
}

// Smooth light with noise and a dark disc per plane; a random saturation
// mask around level 12 with a disc of colour wide enough to leave whole
// blocks without background, or, without colour, a binary mask with an
// object disc. The blue mean's fraction tells truncation from rounding.
TEST(DftFlatFielding, IlluminationMatchesThePlainSteps)
{
    cv::RNG rng(5);
    struct Case {
        const char* name;
        bool grey;
    };
    for (const Case c : {Case{"colour", false}, Case{"grey", true}}) {
        SCOPED_TRACE(c.name);
        cv::Mat planes[3], expected[3];
        for (int k = 0; k < 3; ++k) {
            planes[k].create(512, 512, CV_8UC1);
            for (int y = 0; y < 512; ++y) {
                for (int x = 0; x < 512; ++x) {
                    const double distance2 = (x - 256.0) * (x - 256.0) + (y - 200.0) * (y - 200.0);
                    // The light peaks at 180 and the noise adds at most 19, so nothing saturates
                    // and the planes keep their texture up to the top level of 199.
                    planes[k].at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(
                        60 + 120 * std::exp(-distance2 / 90000.0) + rng.uniform(0, 20));
                }
            }
            cv::circle(planes[k], {100 + 50 * k, 300}, 40, cv::Scalar(10 + 80 * k), cv::FILLED);
        }
        cv::Mat mask(512, 512, CV_8UC1);
        if (c.grey) {
            mask.setTo(255);
            cv::circle(mask, {150, 300}, 45, cv::Scalar(0), cv::FILLED);
        } else {
            // Values from 0 to 23 fall on both sides of level 12, so background and colour
            // alternate at random from sample to sample.
            rng.fill(mask, cv::RNG::UNIFORM, 0, 24);
            cv::circle(mask, {150, 300}, 90, cv::Scalar(200), cv::FILLED);
        }
        // Blue's 130.7 must fill with 130, where rounding would give 131, and red's 300 must fill
        // with 255. Without colour the red mean has no effect, as blue alone is worked.
        const kest::FlatFieldSetup setup{c.grey, 12, {130.7, 140.2, 300.0, 0}};
        for (int k = 0; k < 3; ++k)
            expected[k] = planes[k].clone();
        plainIllumination(expected, mask, setup);
        // One thread takes the planes in turn; more work on all of them at once.
        kest::testing::atEveryThreadCount([&] {
            // The estimate works in place, so each thread count starts from fresh clones of the
            // same input.
            cv::Mat estimated[3];
            for (int k = 0; k < 3; ++k)
                estimated[k] = planes[k].clone();
            kest::estimateIllumination(estimated, mask, setup);
            for (int k = 0; k < 3; ++k) {
                SCOPED_TRACE(k);
                EXPECT_TRUE(sameBits(estimated[k], expected[k]));
            }
        });
    }
}

// A uniform field of the given colour under a radial fall-off to 55 % in the
// corners, with a few coloured objects.
cv::Mat vignetted(int width, int height, const cv::Vec3d& field, bool withObjects)
{
    cv::Mat image(height, width, CV_8UC3);
    const double corner = std::hypot(width / 2.0, height / 2.0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Distances are taken from pixel centres and divided by the half diagonal, so r
            // approaches 1 in the corners and the light there 1 - 0.45 = 0.55.
            const double r = std::hypot(x + 0.5 - width / 2.0, y + 0.5 - height / 2.0) / corner;
            const double falloff = 1.0 - 0.45 * r * r;
            cv::Vec3b& pixel = image.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c)
                pixel[c] = cv::saturate_cast<unsigned char>(field[c] * falloff);
        }
    }
    if (withObjects) {
        // The objects sit at fixed positions and OpenCV clips them to the image: at 700 x 300 the
        // second disc loses its lower half.
        cv::circle(image, {200, 150}, 30, cv::Scalar(40, 40, 200), cv::FILLED);
        cv::circle(image, {450, 300}, 25, cv::Scalar(30, 160, 40), cv::FILLED);
        cv::rectangle(image, cv::Rect(300, 80, 40, 40), cv::Scalar(180, 60, 60), cv::FILLED);
    }
    return image;
}

// Mean of image x gain over a 20 x 20 patch, per channel.
cv::Vec3d corrected(const cv::Mat& image, const std::vector<float>& gains, int x0, int y0)
{
    cv::Vec3d sum;
    for (int y = y0; y < y0 + 20; ++y)
        for (int x = x0; x < x0 + 20; ++x)
            for (int c = 0; c < 3; ++c)
                sum[c] +=
                    image.at<cv::Vec3b>(y, x)[c] * gains[(static_cast<size_t>(y) * image.cols + x) * 3 + c];
    return sum / 400.0;
}

TEST(DftFlatFielding, FlattensAVignettedField)
{
    const int width = 640, height = 480;
    const cv::Mat image = vignetted(width, height, {170, 185, 200}, true);
    const cv::Mat before = image.clone();
    std::vector<float> gains(width * height * 3);
    CKestImage kest;
    ASSERT_EQ(kest.DFTFlatFielding(image.data, gains.data(), width, height, 3), 1);
    EXPECT_EQ(countDifferent(image.reshape(1), before.reshape(1)), 0); // only read

    // The patch spans columns 310 to 329 and rows 230 to 249, clear of the three objects, as are
    // the corner patches; an object inside one would shift its mean.
    const cv::Vec3d centre = corrected(image, gains, width / 2 - 10, height / 2 - 10);
    for (const cv::Point corner : {cv::Point(0, 0), cv::Point(width - 20, 0), cv::Point(0, height - 20),
                                   cv::Point(width - 20, height - 20)}) {
        SCOPED_TRACE(::testing::Message() << corner);
        const cv::Vec3d level = corrected(image, gains, corner.x, corner.y);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(level[c] / centre[c], 1.0, 0.03);
    }
    // The raw corners are about 55 % of the centre: the map did the work.
    EXPECT_LT(before.at<cv::Vec3b>(0, 0)[1], 0.6 * before.at<cv::Vec3b>(height / 2, width / 2)[1]);
    // Its targets are the means the object keeps.
    EXPECT_NEAR(centre[0], kest.m_dMeanB, 0.02 * kest.m_dMeanB);
    EXPECT_NEAR(centre[2], kest.m_dMeanR, 0.02 * kest.m_dMeanR);
}

// The whole chain at sizes other than the working one, which must be
// scaled to it bicubically: scaling, preparation, the plain planes, merge
// and the plain gain map.
TEST(DftFlatFielding, GainsMatchThePlainChain)
{
    struct Case {
        const char* name;
        cv::Mat image;
        bool grey;
    };
    cv::Mat colourless = vignetted(211, 389, {180, 180, 180}, false);
    cv::circle(colourless, {100, 80}, 20, cv::Scalar::all(40), cv::FILLED);
    const Case cases[] = {{"colour, 700 x 300", vignetted(700, 300, {170, 185, 200}, true), false},
                          {"colourless, 211 x 389", colourless, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both chains get the same previous means, so a result that depended on them would still
        // have to agree.
        const cv::Scalar previous(1, 2, 3, 4);
        kest::OtsuStats stats{};
        cv::Mat gains(c.image.size(), CV_32FC3);
        const std::optional<cv::Scalar> means = kest::flatFieldGains(c.image, gains, previous, stats);
        ASSERT_TRUE(means);

        cv::Mat colour;
        // From here the chain is rebuilt by hand. The planes are split from the scaled image
        // before the preparation runs, which supplies the mask and the setup that the plain planes
        // need.
        cv::resize(c.image, colour, {512, 512}, 0, 0, cv::INTER_CUBIC);
        cv::Mat planes[3];
        cv::split(colour, planes);
        cv::Mat mask(512, 512, CV_8UC1);
        kest::OtsuStats plainStats{};
        const std::optional<kest::FlatFieldSetup> setup =
            kest::prepareFlatField(colour, mask, planes[0], previous, plainStats);
        ASSERT_TRUE(setup);
        EXPECT_EQ(setup->grey, c.grey);
        plainIllumination(planes, mask, *setup);
        cv::merge(planes, 3, colour);
        // Compared exactly, not within a tolerance: both sides must derive the means from the same
        // scaled samples.
        EXPECT_EQ(*means, setup->means);
        EXPECT_TRUE(sameBits(gains, plainGainMap(colour, setup->means, c.image.size())));
    }
}

TEST(DftFlatFielding, WritesExactlyTheMap)
{
    const int width = 100, height = 80;
    const cv::Mat image = vignetted(width, height, {90, 140, 190}, false);
    // The 64 extra floats are a guard behind the map. They catch a write past the end, and a gain
    // left at -1 inside the map fails the positive check.
    std::vector<float> gains(width * height * 3 + 64, -1.0f);
    CKestImage kest;
    ASSERT_EQ(kest.DFTFlatFielding(image.data, gains.data(), width, height, 3), 1);
    for (size_t i = 0; i < gains.size(); ++i) {
        if (i < static_cast<size_t>(width) * height * 3)
            ASSERT_GT(gains[i], 0.0f) << i;
        else
            ASSERT_EQ(gains[i], -1.0f) << i;
    }
}

TEST(DftFlatFielding, ColourlessBufferGivesEqualGains)
{
    const int width = 300, height = 200;
    cv::Mat grey = vignetted(width, height, {180, 180, 180}, false);
    cv::circle(grey, {100, 80}, 20, cv::Scalar::all(40), cv::FILLED);
    std::vector<float> gains(width * height * 3);
    CKestImage kest;
    ASSERT_EQ(kest.DFTFlatFielding(grey.data, gains.data(), width, height, 3), 1);
    // Exact equality is meant: identical channels must go through identical arithmetic, and the
    // gains below can only agree bit for bit if the means do.
    EXPECT_EQ(kest.m_dMeanB, kest.m_dMeanG);
    EXPECT_EQ(kest.m_dMeanB, kest.m_dMeanR);
    for (size_t i = 0; i < gains.size(); i += 3) {
        ASSERT_EQ(gains[i], gains[i + 1]) << i;
        ASSERT_EQ(gains[i], gains[i + 2]) << i;
    }
}

TEST(DftFlatFielding, UniformBufferGivesOneGainPerChannel)
{
    const int width = 123, height = 77;
    const cv::Mat image(height, width, CV_8UC3, cv::Scalar(100, 150, 200));
    std::vector<float> gains(width * height * 3);
    CKestImage kest;
    ASSERT_EQ(kest.DFTFlatFielding(image.data, gains.data(), width, height, 3), 1);
    // The first pixel is the reference, which is why the loop starts at 3; i % 3 picks the gain of
    // the same channel.
    for (size_t i = 3; i < gains.size(); ++i)
        ASSERT_EQ(gains[i], gains[i % 3]) << i;
}

std::vector<double> stateOf(const CKestImage& kest)
{
    // Widening the float members to double is exact, so comparing two of these vectors detects any
    // change in a member.
    return {kest.m_dMeanB, kest.m_dMeanG,   kest.m_dMeanR,   kest.m_dMeanA,
            kest.m_fMean,  kest.m_fLowMean, kest.m_fHighMean};
}

void setState(CKestImage& kest)
{
    // Seven different values, none of them zero, so that a reset member or two swapped ones show.
    // All are halves, which float represents exactly.
    kest.m_dMeanB = 1.5;
    kest.m_dMeanG = 2.5;
    kest.m_dMeanR = 3.5;
    kest.m_dMeanA = 4.5;
    kest.m_fMean = 5.5f;
    kest.m_fLowMean = 6.5f;
    kest.m_fHighMean = 7.5f;
}

TEST(DftFlatFielding, RefusesWhatItCannotProcess)
{
    // Room for four channels, so the four-channel case is turned down for its channel count and
    // not because the buffer is short.
    std::vector<unsigned char> pixels(64 * 64 * 4, 120);
    std::vector<float> gains(64 * 64 * 4, -1.0f);
    struct Case {
        const char* name;
        unsigned char* buffer;
        float* map;
        int width, height, channels;
    };
    const Case cases[] = {
        {"null buffer", nullptr, gains.data(), 64, 64, 3},
        {"null map", pixels.data(), nullptr, 64, 64, 3},
        {"one channel", pixels.data(), gains.data(), 64, 64, 1},
        {"four channels", pixels.data(), gains.data(), 64, 64, 4},
        {"zero width", pixels.data(), gains.data(), 0, 64, 3},
        {"negative height", pixels.data(), gains.data(), 64, -1, 3},
        {"size overflows", pixels.data(), gains.data(), 65536, 65536, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKestImage kest;
        setState(kest);
        const std::vector<double> before = stateOf(kest);
        EXPECT_EQ(kest.DFTFlatFielding(c.buffer, c.map, c.width, c.height, c.channels), 0);
        EXPECT_EQ(stateOf(kest), before);
        // The map is shared by the cases and never reset, so one stray write fails the case that
        // made it and those after it.
        for (const float gain : gains)
            ASSERT_EQ(gain, -1.0f);
    }
}

TEST(DftFlatFielding, FailedBalanceLeavesTheMapAndMeans)
{
    const std::vector<unsigned char> black(64 * 48 * 3, 0);
    std::vector<float> gains(64 * 48 * 3, -1.0f);
    CKestImage kest;
    setState(kest);
    // A black frame has valid pointers and sizes, so it passes the argument checks and fails
    // later, inside the processing. The cast is needed because the call takes a non-const buffer.
    EXPECT_EQ(kest.DFTFlatFielding(const_cast<unsigned char*>(black.data()), gains.data(), 64, 48, 3), 0);
    for (const float gain : gains)
        ASSERT_EQ(gain, -1.0f);
    // The four channel means must still hold what setState gave them: they may be stored only once
    // the whole chain has succeeded.
    EXPECT_EQ(kest.m_dMeanB, 1.5);
    EXPECT_EQ(kest.m_dMeanG, 2.5);
    EXPECT_EQ(kest.m_dMeanR, 3.5);
    EXPECT_EQ(kest.m_dMeanA, 4.5);
    EXPECT_EQ(kest.m_fMean, 0.0f); // the estimate's Otsu statistics stay
}

} // namespace
