// Every correction's record says what it did to the frame's samples: the
// fractions changed and clipped, and a warning when more than 1 % clip.
#include <gtest/gtest.h>

#include "frame/operation.hpp"

namespace {

const kest::Value* field(const kest::Report& report, const std::string& name)
{
    for (const auto& [key, value] : report.fields)
        if (key == name)
            return &value;
    return nullptr;
}

kest::Report runOn(const char* name, cv::Mat& image, const kest::OptionValues& given = {})
{
    const kest::Operation& operation = *kest::findOperation(name);
    kest::OptionValues values = kest::defaultOptions(operation);
    for (const auto& [key, value] : given)
        values[key] = value;
    kest::OperationFrame frame{image, {}, {}};
    return operation.run(frame, values, {});
}

TEST(SampleRecord, SaysWhatChangedAndWhatClipped)
{
    // A ramp from 0 to 254 along the rows, grey: strong contrast drives its
    // ends to black and white; the ramp's 0 was black already.
    cv::Mat ramp(16, 255, CV_8UC3);
    for (int x = 0; x < 255; ++x)
        ramp.col(x).setTo(cv::Scalar::all(x));
    cv::Mat strong = ramp.clone();
    const kest::Report contrast = runOn("tone", strong, {{"contrast_table", 100}});
    ASSERT_TRUE(contrast.done);
    cv::Mat extreme = ((strong == 0) | (strong == 255)) & ~((ramp == 0) | (ramp == 255));
    const double clipped = cv::countNonZero(extreme.reshape(1)) / double(ramp.total() * 3);
    ASSERT_GT(clipped, 0.01);
    EXPECT_DOUBLE_EQ(field(contrast, "clipped")->number(), clipped);
    ASSERT_EQ(contrast.warnings.size(), 1u);
    EXPECT_NE(contrast.warnings[0].find("driven to black or white"), std::string::npos);

    // An impulse-free frame is left as it is by the denoise: nothing changed.
    cv::Mat clean = ramp.clone();
    const kest::Report denoise = runOn("denoise", clean);
    EXPECT_EQ(field(denoise, "changed")->number(), 0.0);
    EXPECT_EQ(field(denoise, "clipped")->number(), 0.0);
    EXPECT_TRUE(denoise.warnings.empty());

    // A host that says its frame is a copy of the file's pixels has the
    // record compare with those: the same fractions, the file untouched.
    // (A frame said to be one but sized otherwise is compared with a copy.)
    for (const bool sameSize : {true, false}) {
        SCOPED_TRACE(sameSize);
        const cv::Mat file = sameSize ? ramp.clone() : cv::Mat(ramp, cv::Rect(0, 0, 8, 8)).clone();
        const kest::Operation& tone = *kest::findOperation("tone");
        kest::OptionValues values = kest::defaultOptions(tone);
        values["contrast_table"] = 100;
        kest::OperationFrame frame{ramp.clone(), file, {}, true};
        const kest::Report copied = tone.run(frame, values, {});
        EXPECT_EQ(field(copied, "clipped")->number(), field(contrast, "clipped")->number());
        EXPECT_EQ(field(copied, "changed")->number(), field(contrast, "changed")->number());
        EXPECT_EQ(cv::countNonZero(frame.image.reshape(1) != strong.reshape(1)), 0);
        if (sameSize) {
            EXPECT_EQ(cv::countNonZero(file.reshape(1) != ramp.reshape(1)), 0);
        }
    }

    // A picture of its own (the spectrum) is not compared with its frame.
    cv::Mat spectrum = ramp.clone();
    EXPECT_EQ(field(runOn("spectrum", spectrum), "changed"), nullptr);
}

} // namespace
