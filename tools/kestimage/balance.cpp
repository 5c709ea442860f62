// balance: the automatic white balance, applied through the gain tables.
#include <cstdio>

#include "subcommand.hpp"

namespace kestimage {

namespace {

std::string factors(int red, int green, int blue)
{
    char text[64];
    std::snprintf(text, sizeof text, "R ×%.2f G ×%.2f B ×%.2f", red / 64.0, green / 64.0, blue / 64.0);
    return text;
}

Outcome balance(Frame& frame, CKestImage& object, Record& record)
{
    cv::Mat& image = frame.image;
    unsigned char red = 0, green = 0, blue = 0;
    if (!object.WhiteBalace(&red, &green, &blue, image.data, image.cols, image.rows))
        return Outcome::failed("no bright region found for the white balance (the frame is black, or its "
                               "bright parts are clipped white)");
    object.MatrixRGB(red, green, blue);
    image.forEach<cv::Vec3b>([&](cv::Vec3b& pixel, const int*) {
        pixel[0] = object.m_byGainB[pixel[0]];
        pixel[1] = object.m_byGainG[pixel[1]];
        pixel[2] = object.m_byGainR[pixel[2]];
    });
    record.fields["gains"] = {{"red", red / 64.0}, {"green", green / 64.0}, {"blue", blue / 64.0}};
    record.fields["gains_64"] = {{"red", red}, {"green", green}, {"blue", blue}};
    record.fields["means"] = {
        {"red", object.m_dMeanR}, {"green", object.m_dMeanG}, {"blue", object.m_dMeanB}};
    char means[96];
    std::snprintf(means, sizeof means, " (bright-region means R %.0f G %.0f B %.0f)", object.m_dMeanR,
                  object.m_dMeanG, object.m_dMeanB);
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
    s.process = balance;
    return s;
}

} // namespace kestimage
