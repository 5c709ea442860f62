// Frequency responses: values at known distances, axis scaling, refusals, and
// the shared filters of the flat fielding.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/types_c.h>

#include "KestImage.h"
#include "flatfield/flatfield.hpp"
#include "support/private_access.hpp"
#include "support/same_bits.hpp"

namespace {

using kest::testing::sameBits;

using kest::FilterKind;

// Builds 512 by 512 complex frequency filters and compares single elements with values worked out
// by hand from the distance to the nearest corner. Direct tests ask the predicate first and then
// call the builder, while filterCode sends the same parameters through the private CKestImage
// method, so its return code can be held against the predicate's answer. The responses are read
// from the real channel; the refusal test shows that the imaginary channel keeps what it held
// before. The last test ties the shared flat-field filters to freshly built ones.
cv::Mat built(FilterKind kind, float radius, int order, bool highPass, bool scaleAxes)
{
    cv::Mat filter = cv::Mat::zeros(512, 512, CV_64FC2);
    EXPECT_TRUE(kest::isFrequencyFilter(filter, kind, radius, order));
    kest::buildFrequencyFilter(filter, kind, radius, order, highPass, scaleAxes);
    return filter;
}

// The method's code for a filter the builder would or would not take.
int filterCode(cv::Mat& filter, int kind, float radius, int order)
{
    CKestImage kest;
    // The header shares its elements with the matrix, so what the method writes is seen by the
    // caller afterwards. An empty matrix is passed as a null pointer instead.
    CvMat header = cvMat(filter);
    return (kest.*get(kest::testing::DftFilterMethod{}))(filter.empty() ? nullptr : &header, kind, radius,
                                                         order, false, false);
}

double re(const cv::Mat& filter, int row, int column)
{
    return filter.at<cv::Vec2d>(row, column)[0];
}

TEST(DftFilter, GaussianAtKnownDistances)
{
    const cv::Mat g = built(FilterKind::Gaussian, 8, 0, false, false);
    // Distance is measured to the nearest corner, so all four corners have distance 0 and exp(0)
    // is exactly 1. cv::Point holds x first, hence the swapped arguments below.
    for (const auto& corner : {cv::Point(0, 0), cv::Point(511, 0), cv::Point(0, 511), cv::Point(511, 511)})
        EXPECT_EQ(re(g, corner.y, corner.x), 1.0);
    // At D = 8, the radius, D * D / (2 * 8 * 8) is 64 / 128 = 0.5; at D = 16 it is 256 / 128 = 2.
    EXPECT_DOUBLE_EQ(re(g, 0, 8), std::exp(-0.5));
    EXPECT_DOUBLE_EQ(re(g, 0, 503), std::exp(-0.5)); // 511 - 503 = 8
    EXPECT_DOUBLE_EQ(re(g, 16, 0), std::exp(-2.0));
    EXPECT_DOUBLE_EQ(re(g, 1, 1), std::exp(-2.0 / 128));
}

TEST(DftFilter, ButterworthWithAndWithoutAxisScaling)
{
    const cv::Mat b = built(FilterKind::Butterworth, 8, 2, false, false);
    // At the radius the ratio is 1, so the response is 1 / (1 + 1) whatever the order. At 16 the
    // ratio 2 to the power 2n = 4 gives 1 / 17.
    EXPECT_EQ(re(b, 0, 8), 0.5);
    EXPECT_DOUBLE_EQ(re(b, 16, 0), 1.0 / 17);
    EXPECT_NEAR(re(b, 0, 100), 4.0958e-5, 1e-9);
    const cv::Mat scaled = built(FilterKind::Butterworth, 8, 2, false, true);
    // D = 100 * 8 / 512 = 1.5625 on the axis; off the axes nothing changes.
    const double d = 1.5625 / 8;
    EXPECT_DOUBLE_EQ(re(scaled, 0, 100), 1.0 / (1.0 + d * d * d * d));
    EXPECT_NEAR(re(scaled, 0, 100), 0.99854, 1e-5);
    // Column 511 is at distance 0 from its edge, so it counts as an axis just as row 0 does.
    EXPECT_DOUBLE_EQ(re(scaled, 100, 511), re(scaled, 0, 100));
    EXPECT_EQ(re(scaled, 1, 100), re(b, 1, 100));
}

TEST(DftFilter, ButterworthOfAnyOrder)
{
    // The response steepens towards the ideal one; an order of INT_MAX must
    // not overflow its exponent 2n.
    const cv::Mat b = built(FilterKind::Butterworth, 8, INT_MAX, false, false);
    // The exponent is so large that (7 / 8) to its power vanishes and (9 / 8) to its power becomes
    // infinite, which makes 1 and 0 exact.
    EXPECT_EQ(re(b, 0, 7), 1.0);
    EXPECT_EQ(re(b, 0, 8), 0.5);
    EXPECT_EQ(re(b, 0, 9), 0.0);
    const cv::Mat third = built(FilterKind::Butterworth, 8, 3, false, false);
    EXPECT_DOUBLE_EQ(re(third, 0, 16), 1.0 / 65);
}

TEST(DftFilter, IdealAndHighPass)
{
    const cv::Mat low = built(FilterKind::Ideal, 8, 0, false, false);
    const cv::Mat high = built(FilterKind::Ideal, 8, 0, true, false);
    EXPECT_EQ(re(low, 3, 7), 1.0); // sqrt(58) < 8
    EXPECT_EQ(re(low, 0, 8), 0.0); // exactly 8
    // The high-pass response is one minus the low-pass one, so the radius itself is stopped by the
    // low pass and passed by the high pass.
    EXPECT_EQ(re(high, 3, 7), 0.0);
    EXPECT_EQ(re(high, 0, 8), 1.0);
}

TEST(DftFilter, SymmetricAboutTheCentreLines)
{
    const cv::Mat g = built(FilterKind::Gaussian, 20, 0, false, true);
    cv::Mat flipped;
    cv::flip(g, flipped, -1);
    EXPECT_TRUE(sameBits(g, flipped));
    // Rows 255 and 256 are both 255 away from their nearer edge, since 511 - 256 = 255.
    EXPECT_EQ(re(g, 255, 0), re(g, 256, 0));
}

TEST(DftFilter, RefusalsWriteNothing)
{
    struct Case {
        const char* name;
        // A plain int, so that values outside the enumeration can be tried.
        int kind;
        float radius;
        int order;
        bool accepted;
    };
    const Case cases[] = {
        {"radius N/2", 2, 256.0f, 0, true},     {"radius above N/2", 2, 256.5f, 0, false},
        {"radius 0", 2, 0.0f, 0, false},        {"negative radius", 2, -1.0f, 0, false},
        {"radius NaN", 2, NAN, 0, false},       {"kind 3", 3, 8.0f, 2, false},
        {"kind -1", -1, 8.0f, 2, false},        {"Butterworth order 0", 1, 8.0f, 0, false},
        {"Gaussian order 0", 2, 8.0f, 0, true}, {"ideal order -5", 0, 8.0f, -5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A low-pass response lies between 0 and 1, so neither 7 nor -3 can be mistaken for a
        // written value.
        cv::Mat filter(512, 512, CV_64FC2, cv::Scalar(7, -3));
        EXPECT_EQ(kest::isFrequencyFilter(filter, static_cast<FilterKind>(c.kind), c.radius, c.order),
                  c.accepted);
        EXPECT_EQ(filterCode(filter, c.kind, c.radius, c.order), c.accepted ? 0 : -1);
        std::vector<cv::Mat> parts;
        cv::split(filter, parts);
        EXPECT_EQ(cv::countNonZero(parts[1] != -3), 0); // imaginary parts always kept
        // An accepted filter must have changed its real parts and a refused one must not have.
        EXPECT_EQ(cv::countNonZero(parts[0] != 7) == 0, !c.accepted);
    }
}

TEST(DftFilter, RefusesMatricesItCannotFill)
{
    cv::Mat wide(512, 256, CV_64FC2, cv::Scalar(7, 7));
    cv::Mat real(512, 512, CV_64FC1, cv::Scalar(7));
    cv::Mat empty;
    for (cv::Mat* filter : {&wide, &real, &empty}) {
        EXPECT_FALSE(kest::isFrequencyFilter(*filter, FilterKind::Gaussian, 8, 0));
        EXPECT_EQ(filterCode(*filter, 2, 8, 0), -1);
    }
    EXPECT_EQ(cv::countNonZero(real != 7), 0);
    // Seen as one channel, the matrix has its real and imaginary parts checked in one count.
    EXPECT_EQ(cv::countNonZero(wide.reshape(1) != 7), 0);
    // The builder itself asserts what the method checks.
    EXPECT_THROW(kest::buildFrequencyFilter(real, FilterKind::Gaussian, 8, 0, false, false), cv::Exception);
}

TEST(DftFilter, SharedFiltersHoldTheBuiltValues)
{
    const kest::FlatFieldFilters& shared = kest::flatFieldFilters();
    EXPECT_TRUE(sameBits(shared.gaussian, built(FilterKind::Gaussian, 8, 0, false, false)));
    EXPECT_TRUE(sameBits(shared.butterworth, built(FilterKind::Butterworth, 8, 2, false, true)));
    // The same address means that a later call hands out the same object, so references to it can
    // be kept.
    EXPECT_EQ(&kest::flatFieldFilters(), &shared);
}

} // namespace
