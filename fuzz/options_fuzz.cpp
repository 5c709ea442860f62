// The correction options on any image and any option values in range: the
// white balance's clip level and fallback, the background correction's fit,
// levels, background level, colour and blur, the flat fielding's cap, mode and
// shading-only targets. What each option promises holds, and where fit finds
// the object's own padding it changes nothing.
//
// Input: operation (1 byte: 0 balance, 1 background, 2 flat field), width and
// height (2 bytes each, 1 + v % the operation's largest side), eight option
// bytes, then the pixels, repeated over the image.
#include <array>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>

#include "flatfield/flatfield.hpp"
#include "fuzz_support.hpp"
#include "wavelet/wavelet.hpp"

using kest::fuzz::check;

namespace {

// The loop fills the pixels as one run, which a newly created matrix allows because its rows lie
// without gaps. options must point to at least eight bytes.
cv::Mat readImage(kest::fuzz::Reader& in, int width, int height, const uint8_t* options)
{
    cv::Mat image(height, width, CV_8UC3);
    const uint8_t* bytes = in.rest();
    const size_t n = in.restSize();
    unsigned char* out = image.ptr();
    // Few bytes repeat over the image. With none left, a pattern that mixes in the option bytes is
    // used: k = 2 with options[2] = 10 gives 2 * 7 + 10 = 24.
    for (size_t k = 0; k < image.total() * 3; ++k)
        out[k] = n ? bytes[k % n] : static_cast<unsigned char>(k * 7 + options[k % 8]);
    return image;
}

kest::BalanceOptions balanceOptions(uint8_t clip, uint8_t fallback)
{
    return {clip, static_cast<kest::BalanceFallback>(fallback % 3)};
}

// Runs the balance three times on one image, with the options read, with the same clip level but
// no fallback, and with the defaults, and checks the results against each other.
void balance(const cv::Mat& image, const uint8_t* o)
{
    const kest::BalanceOptions options = balanceOptions(o[0], o[1]);
    kest::OtsuStats stats{};
    const auto chosen = kest::whiteBalance(image, stats, options);
    const auto bright = kest::whiteBalance(image, stats, {options.clip, kest::BalanceFallback::None});
    const auto plain = kest::whiteBalance(image, stats);
    if (options.fallback != kest::BalanceFallback::None)
        check(chosen.has_value(), "a white balance with a fallback balances every image");
    // Raising the clip level only lets more pixels of the same mask qualify.
    if (plain && options.clip >= kest::kClipLevel)
        check(bright.has_value(), "a higher clip level finds what the object's found");
    if (!chosen)
        return;
    // Both directions count: a fallback may neither replace a bright region result nor pass itself
    // off as one.
    check((chosen->method == kest::BalanceMethod::BrightRegions) == bright.has_value(),
          "a fallback is used exactly where the bright regions found nothing");
    check(chosen->means.blue >= 1 && chosen->means.green >= 1 && chosen->means.red >= 1,
          "every mean is at least 1");
    check(std::max({chosen->gains.red, chosen->gains.green, chosen->gains.blue}) >= 64 &&
              std::min({chosen->gains.red, chosen->gains.green, chosen->gains.blue}) == 64,
          "the brightest channel keeps unity, the others are lifted");
}

void background(const cv::Mat& image, const uint8_t* o)
{
    kest::BackgroundOptions options;
    // Bits 0 to 3 of the first byte are switches; bit 3 decides whether o[2] replaces the default
    // background level.
    options.fit = o[0] & 1;
    options.keepColour = o[0] & 2;
    options.noBlur = o[0] & 4;
    if (o[0] & 8)
        options.background = o[2];
    // The + 1 makes the largest level count reachable: with a maximum of 6, byte 6 stays 6 and
    // byte 7 wraps to 0.
    options.levels = o[1] % (kest::maxBackgroundLevels(image.cols, image.rows) + 1);
    options.balance = balanceOptions(o[3], o[4]);
    check(kest::isValidBackgroundOptions(options, image.cols, image.rows), "the options read are in range");

    // The correction works in place, so it gets a clone and image stays as the source for the
    // second run below.
    cv::Mat corrected = image.clone();
    kest::OtsuStats stats{};
    const kest::BackgroundResult result = kest::backgroundCorrection(corrected, stats, options);
    if (!result.balance)
        return;
    // A size with no levels must report TooSmall whatever level count was asked for, so this comes
    // ahead of the check on the levels used.
    if (kest::backgroundLevels(image.cols, image.rows) == 0) {
        check(result.outcome == kest::BackgroundOutcome::TooSmall, "a small frame is too small");
        return;
    }
    check(result.levels == kest::levelsFor(options, image.cols, image.rows), "the levels asked for are used");
    const bool plainPadding = kest::isFlattenable(image.cols, image.rows, result.levels);
    if (result.outcome == kest::BackgroundOutcome::Corrected) {
        // With 3 levels step is 8: a frame 100 wide needs at least 104, and a padded side of 8
        // would not do for a tiny frame, as each side must exceed the step.
        const int step = 1 << result.levels;
        check(result.padded.width >= image.cols && result.padded.height >= image.rows &&
                  result.padded.width % step == 0 && result.padded.height % step == 0 &&
                  result.padded.width > step && result.padded.height > step,
              "the padding covers the frame and splits into the levels");
        check(result.fitted == !plainPadding, "fitted says that fit chose the padding");
    } else {
        check(result.outcome == kest::BackgroundOutcome::NotFlattened && !options.fit && !plainPadding,
              "only the object's padding leaves a frame unflattened");
    }
    if (plainPadding) {
        kest::BackgroundOptions other = options;
        other.fit = !options.fit;
        cv::Mat twin = image.clone();
        kest::OtsuStats twinStats{};
        kest::backgroundCorrection(twin, twinStats, other);
        check(cv::norm(twin, corrected, cv::NORM_INF) == 0, "fit changes nothing where the object flattens");
    }
}

void flatField(const cv::Mat& image, const uint8_t* o)
{
    kest::FlatFieldOptions options;
    // A zero byte keeps the default cap; the others give 1 / 32 = 0.03125 up to 255 / 32 =
    // 7.96875, so caps below 1 occur too.
    if (o[0])
        options.maxGain = o[0] / 32.0;
    options.mode = static_cast<kest::FlatFieldMode>(o[1] % 3);
    options.shadingOnly = o[2] & 1;
    options.balance = balanceOptions(o[3], o[4]);
    cv::Mat gains(image.size(), CV_32FC3);
    kest::OtsuStats stats{};
    if (!kest::flatFieldGains(image, gains, {}, stats, options))
        return;
    double low = 0, high = 0;
    // minMaxLoc wants a single channel, so the three gains of a pixel are viewed as three
    // neighbouring samples, without a copy.
    cv::minMaxLoc(gains.reshape(1), &low, &high);
    check(low > 0 && high <= options.maxGain, "every gain lies above 0 and at most the cap");
    if (options.mode == kest::FlatFieldMode::Grey) {
        cv::Mat planes[3];
        cv::split(gains, planes);
        check(cv::norm(planes[0], planes[1], cv::NORM_INF) == 0 &&
                  cv::norm(planes[0], planes[2], cv::NORM_INF) == 0,
              "the grey mode gives three equal planes");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kest::fuzz::Reader in(data, size);
    const int operation = in.byte() % 3;
    const int maxSide[] = {300, 1100, 96};
    const int width = 1 + in.u16() % maxSide[operation];
    const int height = 1 + in.u16() % maxSide[operation];
    // Only the background's limit of 1100 can pass 2^18 = 262144 pixels: at width 1100, height 238
    // (261800) runs and 239 (262900) is dropped.
    if (static_cast<size_t>(width) * height > 1 << 18)
        return 0;
    // The options are read before readImage, which takes whatever is left as pixels; missing
    // option bytes read as 0.
    std::array<uint8_t, 8> options{};
    for (size_t i = 0; i < options.size(); ++i)
        options[i] = in.byte();
    const cv::Mat image = readImage(in, width, height, options.data());
    if (operation == 0)
        balance(image, options.data());
    else if (operation == 1)
        background(image, options.data());
    else
        flatField(image, options.data());
    return 0;
}
