// balance: the automatic white balance, applied through the gain tables.
#include <cstdio>

#include "correction_options.hpp"
#include "subcommand.hpp"

namespace kestimage {

namespace {

kest::BalanceOptions options;

std::string factors(int red, int green, int blue)
{
    char text[64];
    std::snprintf(text, sizeof text, "R ×%.2f G ×%.2f B ×%.2f", red / 64.0, green / 64.0, blue / 64.0);
    return text;
}

Outcome balance(Frame& frame, CKestImage& object, Record& record)
{
    cv::Mat& image = frame.image;
    kest::OtsuStats stats{};
    const std::optional<kest::Balance> balance = kest::whiteBalance(image, stats, options);
    if (!balance)
        return Outcome::failed("no bright region found for the white balance (the frame is black, or its "
                               "bright parts are clipped white)" +
                               balanceHint(options));
    const unsigned char red = balance->gains.red, green = balance->gains.green, blue = balance->gains.blue;
    object.MatrixRGB(red, green, blue);
    image.forEach<cv::Vec3b>([&](cv::Vec3b& pixel, const int*) {
        pixel[0] = object.m_byGainB[pixel[0]];
        pixel[1] = object.m_byGainG[pixel[1]];
        pixel[2] = object.m_byGainR[pixel[2]];
    });
    record.fields["gains"] = {{"red", red / 64.0}, {"green", green / 64.0}, {"blue", blue / 64.0}};
    record.fields["gains_64"] = {{"red", red}, {"green", green}, {"blue", blue}};
    const kest::ColourMeans& m = balance->means;
    record.fields["means"] = {{"red", m.red}, {"green", m.green}, {"blue", m.blue}};
    record.fields["method"] = kest::balanceMethodName(balance->method);
    record.fields["options"] = balanceOptionsJson(options);
    const bool bright = balance->method == kest::BalanceMethod::BrightRegions;
    char means[128];
    std::snprintf(means, sizeof means, " (%s means R %.0f G %.0f B %.0f)",
                  bright ? "bright-region" : kest::balanceMethodName(balance->method), m.red, m.green,
                  m.blue);
    record.summary = factors(red, green, blue) + means;
    return {};
}

} // namespace

Subcommand balanceSubcommand()
{
    Subcommand s;
    s.name = "balance";
    s.description = "White balance: gains from the bright regions, applied to every pixel";
    s.example = "kestimage balance slide.png -o balanced.png     prints e.g. R ×1.33 G ×1.00 B ×0.87";
    s.input = Input::Colour;
    s.addOptions = [](CLI::App& app) { addBalanceOptions(app, options, "the white balance"); };
    s.process = balance;
    return s;
}

} // namespace kestimage
