// The tone settings applied at a frame's own depth: through the tables at 8
// bits, as the tables' curves themselves at 16 bits and float.
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "frame/parallel.hpp"
#include "tone/tone.hpp"

namespace kest {

// Tone settings reach an image along one of two paths, and applyTone picks the path by depth. At 8
// bits, toneTables turns the settings into tables for applyToneTables; at 16 bits and float, a
// Curves object evaluates gamma and contrast as functions of the sample over its full scale. On
// both paths gains come first, then the curves, then saturation, which needs the grey of pixels
// that have already been through the earlier steps. The ranges are asserted once on entry, and the
// later arithmetic relies on them for its divisions and integer products.
bool isToneDepth(int depth)
{
    return depth == CV_8U || depth == CV_16U || depth == CV_32F;
}

double depthFullScale(int depth)
{
    // The last branch below takes whatever is neither 8 nor 16 bits as float, so other depths have
    // to be stopped here.
    CV_Assert(isToneDepth(depth));
    return depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0;
}

// Level 128 becomes 128 x 65535 / 255 = 32896 at 16 bits and about 0.502 at float.
double depthLevel(double level, int depth)
{
    return depth == CV_8U ? level : level * depthFullScale(depth) / 255.0;
}

// An absent setting passes, so empty settings are valid and change nothing. Two contrasts together
// fail because toneTables stores both in the same slot, where the second would replace the first.
bool isToneSettings(const ToneSettings& s)
{
    const auto inRange = [](int value) { return value >= 0 && value <= 255; };
    return (!s.gains || (inRange((*s.gains)[0]) && inRange((*s.gains)[1]) && inRange((*s.gains)[2]))) &&
           (!s.gamma || isGammaSetting(*s.gamma)) && (!s.contrast || isContrastFactor(*s.contrast)) &&
           (!s.contrastTable || isContrastSetting(*s.contrastTable)) && !(s.contrast && s.contrastTable) &&
           (!s.saturation || inRange(*s.saturation));
}

ToneTables toneTables(const ToneSettings& s)
{
    CV_Assert(isToneSettings(s));
    // The builders fill a plain array, which cannot be assigned to the optional members; copying
    // it out also lets one buffer serve each builder in turn.
    const auto copied = [](const ToneTable& table) {
        std::array<unsigned char, 256> copy;
        std::copy(std::begin(table), std::end(table), copy.begin());
        return copy;
    };
    ToneTables tables;
    ToneTable built;
    if (s.gains) {
        buildGainTable((*s.gains)[0], built);
        tables.gainRed = copied(built);
        buildGainTable((*s.gains)[1], built);
        tables.gainGreen = copied(built);
        buildGainTable((*s.gains)[2], built);
        tables.gainBlue = copied(built);
    }
    if (s.gamma) {
        buildGammaTable(*s.gamma, built);
        tables.gamma = copied(built);
    }
    if (s.contrast) {
        buildContrastCurve(*s.contrast, built);
        tables.contrast = copied(built);
    }
    if (s.contrastTable) {
        buildContrastTable(*s.contrastTable, built);
        tables.contrast = copied(built);
    }
    if (s.saturation) {
        // The builder writes 256 rows of 256 entries through a bare pointer, so the storage has to
        // exist before the call.
        tables.saturation.emplace(kSaturationTableSize);
        buildSaturationTable(*s.saturation, tables.saturation->data());
    }
    return tables;
}

namespace {

// The curves after the gains, on t = v / full scale: gamma, then contrast.
class Curves
{
public:
    // Constants are worked out once per image here, since contrastSteepness runs 60 halvings, far
    // too many to repeat for each sample.
    explicit Curves(const ToneSettings& s)
    {
        if (s.gamma) {
            gamma_ = true;
            exponent_ = 1.0 / *s.gamma;
        }
        if (s.contrastTable) {
            table_ = true;
            slope_ = contrastSlope(*s.contrastTable);
        }
        if (s.contrast) {
            curve_ = true;
            factor_ = *s.contrast;
            // Up to a factor of 1 the steepness stays 0 and must not be used: tanh(0) would be a
            // zero divisor. The call operator tests the factor the same way.
            steepness_ = factor_ > 1.0 ? contrastSteepness(factor_) : 0.0;
        }
    }

    // Gains are not counted, so with gains alone the callers skip the trip through double.
    bool any() const
    {
        return gamma_ || table_ || curve_;
    }

    double operator()(double t) const
    {
        // A fractional power of a negative number is not a number, and float samples may lie below
        // 0, so the curve is mirrored about 0. With gamma 0.5 the exponent is 2, and -0.25 gives
        // -0.0625.
        if (gamma_)
            t = t < 0 ? -std::pow(-t, exponent_) : std::pow(t, exponent_);
        if (table_)
            // A flat table (contrast 0) is flat for every sample, infinite ones too.
            t = slope_ == 0 ? 128.0 / 255.0 : ((255.0 * t - 128.0) * slope_ + 128.0) / 255.0;
        if (curve_) {
            constexpr double kMid = 127.5;
            // u runs from -1 at black through 0 at mid-grey to 1 at full scale. With a factor of
            // 0.5, t = 1 gives u = 1, v = 0.5 and a result of 0.75.
            const double u = (255.0 * t - kMid) / kMid;
            // Dividing by tanh(steepness) brings u = -1 and 1 back to themselves, which keeps
            // black and white in place. The factor 0 has its own case because an infinite sample
            // times 0 is not a number.
            const double v = factor_ > 1.0  ? std::tanh(steepness_ * u) / std::tanh(steepness_)
                             : factor_ == 0 ? 0.0
                                            : u * factor_;
            t = (kMid + kMid * v) / 255.0;
        }
        return t;
    }

private:
    bool gamma_ = false, table_ = false, curve_ = false;
    double exponent_ = 1, slope_ = 1, factor_ = 1, steepness_ = 0;
};

// The gains of the image's channels in its own order (none for grey).
std::vector<int> channelGains(const ToneSettings& s, int channels, bool redFirst)
{
    // An empty result is what the callers test for "no gains", so a grey image skips them even
    // when they are set.
    if (channels != 3 || !s.gains)
        return {};
    const std::array<int, 3>& g = *s.gains; // red, green, blue
    return redFirst ? std::vector<int>{g[0], g[1], g[2]} : std::vector<int>{g[2], g[1], g[0]};
}

// Plain integer division would round negative values toward 0. Here -1 gives -1, -128 gives -1 and
// -129 gives -2, matching the saturation table's rounding.
int floorDiv128(int value)
{
    return value >= 0 ? value / 128 : -((-value + 127) / 128);
}

// 16 bits: every level's result looked up, one table of 65536 per channel,
// each entry the curves evaluated at that level.
void applyTone16(cv::Mat& image, const ToneSettings& s, bool redFirst)
{
    const int channels = image.channels();
    const std::vector<int> gains = channelGains(s, channels, redFirst);
    const Curves curves(s);
    if (!gains.empty() || curves.any()) {
        std::vector<std::vector<unsigned short>> tables(channels, std::vector<unsigned short>(65536));
        for (int c = 0; c < channels; ++c)
            for (int level = 0; level < 65536; ++level) {
                int v = level;
                // Floored and capped before the curves see it: with a gain of 96, level 101 gives
                // 151 and level 50000 gives 65535. The largest product, 65535 x 255, fits an int.
                if (!gains.empty())
                    v = std::min(65535, level * gains[c] / 64);
                // The cast rounds to nearest and saturates, which a steep contrast table needs
                // because it leaves the range at both ends.
                tables[c][level] = curves.any()
                                       ? cv::saturate_cast<unsigned short>(curves(v / 65535.0) * 65535.0)
                                       : static_cast<unsigned short>(v);
            }
        parallelFor(image.rows, static_cast<int64_t>(image.total()) * channels, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                unsigned short* sample = image.ptr<unsigned short>(y);
                for (int x = 0; x < image.cols; ++x)
                    for (int c = 0; c < channels; ++c, ++sample)
                        *sample = tables[c][*sample];
            }
        });
    }
    // Saturation cannot join the per-channel tables, since its result depends on the pixel's other
    // channels through the grey.
    if (channels != 3 || !s.saturation)
        return;
    cv::Mat grey;
    cv::cvtColor(image, grey, redFirst ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY);
    const int factor = *s.saturation;
    for (int y = 0; y < image.rows; ++y) {
        unsigned short* pixel = image.ptr<unsigned short>(y);
        const unsigned short* level = grey.ptr<unsigned short>(y);
        for (int x = 0; x < image.cols; ++x, pixel += 3)
            for (int c = 0; c < 3; ++c) {
                const int a = level[x];
                // With grey 1000 and a factor of 64, a sample of 1003 gives 1001 and one of 997
                // gives 998.
                const int value = a + floorDiv128(factor * (int(pixel[c]) - a));
                // Factors above 128 push samples away from grey and past the range; without the
                // clamp the narrowing cast would wrap them.
                pixel[c] = static_cast<unsigned short>(value <= 0 ? 0 : value >= 65535 ? 65535 : value);
            }
    }
}

// Float: each sample through the curves, nothing clipped.
void applyToneFloat(cv::Mat& image, const ToneSettings& s, bool redFirst)
{
    const int channels = image.channels();
    const std::vector<int> gains = channelGains(s, channels, redFirst);
    const Curves curves(s);
    // Each sample on its own: the rows go to the pool, their curves costing
    // some tens of samples' work each.
    if (!gains.empty() || curves.any())
        parallelFor(image.rows, static_cast<int64_t>(image.total()) * channels * 32, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                float* sample = image.ptr<float>(y);
                for (int x = 0; x < image.cols; ++x)
                    for (int c = 0; c < channels; ++c, ++sample) {
                        float v = *sample;
                        if (!gains.empty())
                            v = v * (static_cast<float>(gains[c]) / 64.0f);
                        // Float's full scale is 1.0, so the sample is already the t that the
                        // curves expect.
                        if (curves.any())
                            v = static_cast<float>(curves(v));
                        *sample = v;
                    }
            }
        });
    if (channels != 3 || !s.saturation)
        return;
    cv::Mat grey;
    cv::cvtColor(image, grey, redFirst ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY);
    // 192 gives 1.5: around a grey of 0.4, a sample of 0.9 becomes 1.15 and one of 0 becomes -0.2,
    // both kept.
    const float factor = static_cast<float>(*s.saturation) / 128.0f;
    for (int y = 0; y < image.rows; ++y) {
        float* pixel = image.ptr<float>(y);
        const float* level = grey.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x, pixel += 3)
            for (int c = 0; c < 3; ++c)
                pixel[c] = level[x] + factor * (pixel[c] - level[x]);
    }
}

} // namespace

void applyTone(cv::Mat& image, const ToneSettings& settings, bool redFirst)
{
    // Checked before any sample changes. It also leaves float as the sole depth that can reach the
    // last branch.
    CV_Assert(isToneSettings(settings) && isToneDepth(image.depth()) &&
              (image.channels() == 1 || image.channels() == 3));
    if (image.depth() == CV_8U)
        applyToneTables(image, toneTables(settings), redFirst);
    else if (image.depth() == CV_16U)
        applyTone16(image, settings, redFirst);
    else
        applyToneFloat(image, settings, redFirst);
}

} // namespace kest
