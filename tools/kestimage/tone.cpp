// tone: the library's tone tables built from the options and applied: gains,
// then gamma, then contrast, then saturation.
#include <cmath>
#include <cstdio>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "subcommand.hpp"

namespace kestimage {

namespace {

struct ToneOptions {
    std::optional<float> gamma;
    std::optional<int> contrast;
    std::optional<double> saturation;
    std::vector<double> gains;
};
ToneOptions options;

// Gains and saturation are given as factors; the tables take 1/64 and 1/128.
constexpr double kMaxGain = 255.0 / 64.0;
constexpr double kMaxSaturation = 255.0 / 128.0;

void lookUp(cv::Mat& image, const unsigned char* blue, const unsigned char* green, const unsigned char* red)
{
    image.forEach<cv::Vec3b>([&](cv::Vec3b& pixel, const int*) {
        pixel[0] = blue[pixel[0]];
        pixel[1] = green[pixel[1]];
        pixel[2] = red[pixel[2]];
    });
}

Outcome tone(Frame& frame, CKestImage& object, Record& record)
{
    cv::Mat& image = frame.image;
    std::string summary;
    if (!options.gains.empty()) {
        const auto in64 = [](double factor) { return (unsigned char)std::lround(factor * 64); };
        object.MatrixRGB(in64(options.gains[0]), in64(options.gains[1]), in64(options.gains[2]));
        lookUp(image, object.m_byGainB, object.m_byGainG, object.m_byGainR);
        record.fields["gains"] = {{"red", in64(options.gains[0]) / 64.0},
                                  {"green", in64(options.gains[1]) / 64.0},
                                  {"blue", in64(options.gains[2]) / 64.0}};
    }
    if (options.gamma) {
        object.MatrixGamma(*options.gamma);
        lookUp(image, object.m_byGamma, object.m_byGamma, object.m_byGamma);
        record.fields["gamma"] = *options.gamma;
    }
    if (options.contrast) {
        object.MatrixContrast((unsigned char)*options.contrast);
        lookUp(image, object.m_byContrast, object.m_byContrast, object.m_byContrast);
        record.fields["contrast"] = *options.contrast;
    }
    if (options.saturation) {
        const int setting = int(std::lround(*options.saturation * 128));
        object.MatrixSaturation((unsigned char)setting);
        cv::Mat grey;
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        const unsigned char* table = object.m_pbySaturation;
        image.forEach<cv::Vec3b>([&](cv::Vec3b& pixel, const int* at) {
            const unsigned char* row = table + grey.at<unsigned char>(at[0], at[1]) * 256;
            pixel[0] = row[pixel[0]];
            pixel[1] = row[pixel[1]];
            pixel[2] = row[pixel[2]];
        });
        record.fields["saturation"] = setting / 128.0;
    }
    return {};
}

void check(Settings&)
{
    if (options.gains.empty() && !options.gamma && !options.contrast && !options.saturation)
        throw CLI::ValidationError("tone",
                                   "nothing to do: give --gamma, --contrast, --saturation or --gains");
}

} // namespace

Subcommand toneSubcommand()
{
    Subcommand s;
    s.name = "tone";
    s.description = "Tone: channel gains, gamma, contrast and saturation through the library's tables";
    s.example = "kestimage tone dull.jpg -o bright.jpg --gamma 1.2 --saturation 1.3 --gains 1,1,0.9";
    s.input = Input::Colour;
    s.addOptions = [](CLI::App& app) {
        app.add_option("--gains", options.gains,
                       "Red, green and blue gains as factors, 0 to 3.98 (1,1,1 keeps)")
            ->delimiter(',')
            ->expected(3)
            ->check(CLI::Range(0.0, kMaxGain));
        app.add_option("--gamma", options.gamma,
                       "Gamma, 0.2 to 1.5: below 1 darkens, above 1 brightens the mid "
                       "tones (1 keeps)")
            ->check(CLI::Range(0.2f, 1.5f));
        app.add_option("--contrast", options.contrast,
                       "Contrast about mid-grey, 0 to 100: 50 keeps, below flattens, above "
                       "steepens sharply (51 is already x 3.5)")
            ->check(CLI::Range(0, 100));
        app.add_option("--saturation", options.saturation,
                       "Colour saturation factor, 0 (grey) to 1.99 (1 keeps)")
            ->check(CLI::Range(0.0, kMaxSaturation));
        app.footer("Applied in this order: gains, gamma, contrast, saturation.");
    };
    s.prepare = check;
    s.process = tone;
    return s;
}

} // namespace kestimage
