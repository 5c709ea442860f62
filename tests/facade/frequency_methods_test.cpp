// The private methods of the frequency-domain flat fielding: what they hand
// to the functions they wrap, what they keep, and the images they refuse.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "KestImage.h"
#include "flatfield/flatfield.hpp"
#include "support/private_access.hpp"

namespace {

// Counts differing channel values, not pixels: reshape(1) lays the channels side by side because
// countNonZero takes only one channel, so a BGR pixel wrong in all three counts 3. Both images
// need the same size and type.
int countDifferent(const cv::Mat& a, const cv::Mat& b)
{
    return cv::countNonZero(a.reshape(1) != b.reshape(1));
}

TEST(FrequencyMethods, ImageMethodsWorkOnTheCallersPixels)
{
    CKestImage kest;
    cv::Mat grey(64, 64, CV_8UC1, cv::Scalar(200));
    grey(cv::Rect(20, 20, 6, 6)).setTo(100);
    cv::Mat expected = grey.clone();
    kest::wellnerThreshold(expected);
    // The header shares the pixels of grey, so what the method writes shows up in grey itself;
    // expected was cloned and thresholded beforehand.
    IplImage grayHeader = cvIplImage(grey);
    (kest.*get(kest::testing::WellnerMethod{}))(&grayHeader);
    EXPECT_EQ(countDifferent(grey, expected), 0);

    cv::Mat plane(64, 64, CV_8UC1, cv::Scalar(90));
    cv::Mat mask = cv::Mat::zeros(64, 64, CV_8UC1);
    IplImage planeHeader = cvIplImage(plane), maskHeader = cvIplImage(mask);
    (kest.*get(kest::testing::DftRepairMethod{}))(&maskHeader, &planeHeader, 33);
    // With a mask of zeros every pixel takes the fill value 33.
    EXPECT_EQ(cv::countNonZero(plane != 33), 0);
    // setTo fills the existing pixels in place, so maskHeader still points at the mask's data.
    mask.setTo(255);
    (kest.*get(kest::testing::LightFittingMethod{}))(&maskHeader, &planeHeader, 10, 44, cvRect(0, 0, 32, 64));
    EXPECT_EQ(cv::countNonZero(plane.colRange(0, 32) != 44), 0);
    // The right half lies outside the 32-wide rectangle and still holds the 33 from the repair
    // above.
    EXPECT_EQ(cv::countNonZero(plane.colRange(32, 64) != 33), 0);
}

// Each call has one thing wrong: three channels, a null image, a mask of 32 rows against 64, or a
// rectangle ending at 40 + 32 = 72 in a 64-pixel plane. That last call passes the plane as its own
// mask so that the sizes agree.
TEST(FrequencyMethods, ImageMethodsLeaveImagesTheyCannotTakeAlone)
{
    CKestImage kest;
    cv::Mat plane(64, 64, CV_8UC1, cv::Scalar(90));
    cv::Mat smallMask = cv::Mat::zeros(32, 64, CV_8UC1);
    cv::Mat colour(64, 64, CV_8UC3, cv::Scalar::all(90));
    IplImage planeHeader = cvIplImage(plane), smallHeader = cvIplImage(smallMask),
             colourHeader = cvIplImage(colour);
    (kest.*get(kest::testing::WellnerMethod{}))(&colourHeader);
    (kest.*get(kest::testing::WellnerMethod{}))(nullptr);
    (kest.*get(kest::testing::DftRepairMethod{}))(&smallHeader, &planeHeader, 33);
    (kest.*get(kest::testing::DftRepairMethod{}))(nullptr, &planeHeader, 33);
    (kest.*get(kest::testing::LightFittingMethod{}))(&smallHeader, &planeHeader, 10, 44,
                                                     cvRect(0, 0, 32, 32));
    (kest.*get(kest::testing::LightFittingMethod{}))(&planeHeader, &planeHeader, 10, 44,
                                                     cvRect(40, 40, 32, 32));
    // One check at the end covers all the calls, as the fill values 33 and 44 both differ from 90.
    EXPECT_EQ(cv::countNonZero(plane != 90), 0);
    EXPECT_EQ(cv::countNonZero(colour.reshape(1) != 90), 0);
}

TEST(FrequencyMethods, FilterThroughAMatrixHeader)
{
    CKestImage kest;
    cv::Mat filter = cv::Mat::zeros(512, 512, CV_64FC2);
    CvMat header = cvMat(filter);
    EXPECT_EQ((kest.*get(kest::testing::DftFilterMethod{}))(&header, 1, 8.0f, 2, false, false), 0);
    // Column 8 of row 0 is as far from the corner as the 8.0f passed in, and there the first
    // channel is exactly one half.
    EXPECT_EQ(filter.at<cv::Vec2d>(0, 8)[0], 0.5);
    // Refusal is -1 and success 0 here, whereas CalcSpectrums answers 1 for success and 0 for
    // failure.
    EXPECT_EQ((kest.*get(kest::testing::DftFilterMethod{}))(&header, 3, 8.0f, 2, false, false), -1);
    EXPECT_EQ((kest.*get(kest::testing::DftFilterMethod{}))(nullptr, 2, 8.0f, 2, false, false), -1);
}

struct Prepared {
    int result;
    int level;
    int grey;
};

// Runs the method on headers over local images, which stay alive until it returns. The mask is
// only allocated, not filled, and the blue plane is channel 0 of the image.
Prepared calcSpectrums(CKestImage& kest, cv::Mat colour)
{
    cv::Mat mask(colour.size(), CV_8UC1), blue;
    cv::extractChannel(colour, blue, 0);
    IplImage colourHeader = cvIplImage(colour), maskHeader = cvIplImage(mask), blueHeader = cvIplImage(blue);
    // 1234 and 77 are marks: an output that still holds its mark after the call was not written.
    Prepared prepared{-1, 1234, 77};
    prepared.result = (kest.*get(kest::testing::CalcSpectrumsMethod{}))(
        &colourHeader, &maskHeader, &blueHeader, prepared.level, prepared.grey);
    return prepared;
}

TEST(FrequencyMethods, CalcSpectrumsKeepsTheMeansAndTheLevel)
{
    cv::Mat grey(512, 512, CV_8UC3, cv::Scalar::all(60));
    cv::rectangle(grey, {100, 100, 300, 250}, cv::Scalar::all(210), cv::FILLED);
    CKestImage kest;
    // Planted to show which path writes this member: it survives the grey image, and the colour
    // image on the same object replaces it.
    kest.m_dMeanA = 4.5;
    Prepared prepared = calcSpectrums(kest, grey);
    EXPECT_EQ(prepared.result, 1);
    EXPECT_EQ(prepared.grey, 1);
    EXPECT_EQ(prepared.level, 1234); // the grey case writes no level
    EXPECT_GT(kest.m_dMeanB, 0.0);
    EXPECT_EQ(kest.m_dMeanB, kest.m_dMeanG);
    EXPECT_EQ(kest.m_dMeanB, kest.m_dMeanR);
    EXPECT_EQ(kest.m_dMeanA, 4.5);

    cv::Mat colour(512, 512, CV_8UC3, cv::Scalar(60, 80, 100));
    cv::rectangle(colour, {100, 100, 300, 250}, cv::Scalar(190, 200, 210), cv::FILLED);
    cv::circle(colour, {250, 220}, 40, cv::Scalar(20, 20, 220), cv::FILLED);
    prepared = calcSpectrums(kest, colour);
    EXPECT_EQ(prepared.result, 1);
    EXPECT_EQ(prepared.grey, 0);
    EXPECT_NE(prepared.level, 1234);
    EXPECT_NE(kest.m_dMeanB, kest.m_dMeanR);
    EXPECT_EQ(kest.m_dMeanA, 0.0); // the whole scalar, from a three-channel mean
}

TEST(FrequencyMethods, CalcSpectrumsFailureKeepsItsOutputs)
{
    CKestImage kest;
    kest.m_dMeanB = 1.5;
    // An all-black image makes the call fail, and the marks and the planted mean must all survive.
    const Prepared prepared = calcSpectrums(kest, cv::Mat::zeros(512, 512, CV_8UC3));
    EXPECT_EQ(prepared.result, 0);
    EXPECT_EQ(prepared.level, 1234);
    EXPECT_EQ(prepared.grey, 77);
    EXPECT_EQ(kest.m_dMeanB, 1.5);
}

} // namespace
