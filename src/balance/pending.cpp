// Placeholders that refuse until the white balance is built.
#include "KestImage.h"
#include "balance/balance.hpp"

namespace kest {
// Answers the balance calls with fixed values: arguments go unread, and the images, gains and
// statistics passed in stay exactly as the caller left them.
int otsuThreshold(const cv::Mat&, int, OtsuStats&)
{
    return 1;
}
void erodeRect(const cv::Mat&, cv::Mat&, int, int) {}
int longestLight(const cv::Mat&, bool)
{
    return 1;
}
// An empty optional means no estimate, so a caller has to test it before reading gains or means.
std::optional<Balance> colourTemperature(const cv::Mat&, const cv::Mat&)
{
    return std::nullopt;
}
std::optional<Balance> whiteBalance(const cv::Mat&, OtsuStats&)
{
    return std::nullopt;
}
void applyGains(cv::Mat&, const Gains&) {}
}  // namespace kest

int CKestImage::WhiteBalace(unsigned char*, unsigned char*, unsigned char*, unsigned char*, int, int)
{
    return 0;
}
int CKestImage::OTSU(IplImage*, int)
{
    return 1;
}
void CKestImage::Ddilation(IplImage*, IplImage*, int, int) {}
int CKestImage::LongestLight(IplImage*, int)
{
    return 1;
}
int CKestImage::ColorTemperature(IplImage*, IplImage*, unsigned char*, unsigned char*, unsigned char*)
{
    return 0;
}
