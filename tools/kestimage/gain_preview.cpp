// The preview of a gain map: where the vignetting is and how strong, for
// people (not a file to compute with).
#include <algorithm>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "gain_preview.hpp"

namespace kestimage {

namespace {

// Draws a gain map as one picture: a false-colour panel with a colour bar, and below it two line
// plots through the map's centre. Two gain ranges run through the code. The panel and the bar use
// the range of the channels' mean, while the heading and both plots use the range over all
// channels. The layout is fixed by the constants here, and only the panel's size follows the map's
// proportions.
const cv::Scalar kInk(40, 40, 40);
const cv::Scalar kPaper(255, 255, 255);
const cv::Scalar kGrid(215, 215, 215);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kTextScale = 0.45;
constexpr int kMargin = 40;
constexpr int kPanelWidth = 560; // the map's box
constexpr int kPanelHeight = 400;
constexpr int kBarWidth = 22;
constexpr int kPlotHeight = 170;

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

void label(cv::Mat& canvas, const std::string& text, cv::Point at)
{
    cv::putText(canvas, text, at, kFont, kTextScale, kInk, 1, cv::LINE_AA);
}

// The line colour of a channel of the map (grey maps: ink).
cv::Scalar channelColour(int channels, int c)
{
    // Returns before the table is indexed; for colour maps c must be 0 to 2, in blue, green, red
    // order.
    if (channels == 1)
        return kInk;
    const cv::Scalar colours[3] = {{200, 60, 20}, {30, 150, 30}, {30, 30, 210}};
    return colours[c];
}

// A plot of the gains along a line of the map (`samples` is that row or
// column, one point per pixel), on the gain axis [low, high].
void plotLine(cv::Mat& canvas, const cv::Rect& box, const cv::Mat& samples, double low, double high,
              const std::string& title)
{
    cv::rectangle(canvas, box, kInk, 1);
    // A flat map would divide by zero, so its span becomes 1 and its line runs along the bottom
    // edge.
    const double span = high > low ? high - low : 1.0;
    const auto yOf = [&](double gain) {
        // Image y grows downwards, so the offset is taken from the bottom row. With a box 170 high
        // and gains from 0.8 to 1.8, gain 1.0 lies 34 pixels above that row.
        return box.y + box.height - 1 - int((gain - low) / span * (box.height - 1) + 0.5);
    };
    // The guide at gain 1, where a pixel is left unchanged, is drawn only when it falls strictly
    // inside the range.
    if (low < 1.0 && high > 1.0) {
        cv::line(canvas, {box.x + 1, yOf(1.0)}, {box.x + box.width - 2, yOf(1.0)}, kGrid, 1);
        label(canvas, "1.000", {box.x + box.width + 6, yOf(1.0) + 5});
    }
    const int channels = samples.channels();
    const int count = int(samples.total());
    // One row per pixel and one column per channel, so at(i, c) serves grey and colour maps alike.
    // Changing the row count needs continuous samples.
    const cv::Mat flat = samples.reshape(1, count);
    for (int c = 0; c < channels; ++c) {
        std::vector<cv::Point> points;
        for (int i = 0; i < count; ++i) {
            // The first sample lands on the left edge and the last on the right; a single sample
            // is centred, which also avoids dividing by zero.
            const int x =
                box.x + (count > 1 ? int(double(i) * (box.width - 1) / (count - 1) + 0.5) : box.width / 2);
            points.emplace_back(x, yOf(flat.at<float>(i, c)));
        }
        cv::polylines(canvas, points, false, channelColour(channels, c), 1, cv::LINE_AA);
    }
    label(canvas, title, {box.x, box.y - 6});
    label(canvas, number(high), {box.x + box.width + 6, box.y + 10});
    label(canvas, number(low), {box.x + box.width + 6, box.y + box.height});
}

} // namespace

cv::Mat gainMapPreview(const cv::Mat& gain)
{
    CV_Assert((gain.type() == CV_32FC1 || gain.type() == CV_32FC3) && !gain.empty());
    const int channels = gain.channels();
    double low = 0, high = 0;
    // minMaxLoc takes one channel only, so the reshape lays all channels side by side and gives
    // their joint range.
    cv::minMaxLoc(gain.reshape(1), &low, &high);

    // The false-colour map shows the channels' mean gain, scaled to its own range.
    cv::Mat shown;
    if (channels == 1) {
        shown = gain;
    } else {
        cv::Mat sum;
        cv::transform(gain, sum, cv::Matx13f(1.0f / 3, 1.0f / 3, 1.0f / 3));
        shown = sum;
    }
    double shownLow = 0, shownHigh = 0;
    cv::minMaxLoc(shown, &shownLow, &shownHigh);
    const double shownSpan = shownHigh > shownLow ? shownHigh - shownLow : 1.0;
    cv::Mat levels;
    // Stretches the range to 0..255: for means from 0.8 to 1.8, a mean of 1.0 becomes 51. A flat
    // map becomes 0 everywhere.
    shown.convertTo(levels, CV_8U, 255.0 / shownSpan, -shownLow * 255.0 / shownSpan);
    // The smaller ratio fits both sides into the box: 1024 x 768 gives about 0.521 and a panel of
    // 533 x 400. The minimum of 1 below keeps a very thin map from rounding to an empty size.
    const double scale = std::min(double(kPanelWidth) / gain.cols, double(kPanelHeight) / gain.rows);
    const cv::Size panelSize(std::max(1, int(gain.cols * scale + 0.5)),
                             std::max(1, int(gain.rows * scale + 0.5)));
    cv::Mat resized, panel;
    // Shrinking averages the pixels; enlarging repeats them, so each gain stays a visible block.
    cv::resize(levels, resized, panelSize, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_NEAREST);
    cv::applyColorMap(resized, panel, cv::COLORMAP_VIRIDIS);

    const int width = kMargin + kPanelWidth + 16 + kBarWidth + 110;
    const int plotsTop = kMargin + kPanelHeight + 30;
    const int height = plotsTop + 2 * (kPlotHeight + 40) + 10;
    cv::Mat canvas(height, width, CV_8UC3, kPaper);

    label(canvas,
          "gain map " + std::to_string(gain.cols) + " x " + std::to_string(gain.rows) +
              (channels == 1 ? ", grey" : ", mean of blue, green, red") + "; gains " + number(low) + " .. " +
              number(high),
          {kMargin, 24});
    const cv::Rect panelBox(kMargin, kMargin, panelSize.width, panelSize.height);
    panel.copyTo(canvas(panelBox));
    cv::rectangle(canvas, panelBox, kInk, 1);
    // The centre row and column that the plots follow.
    const int rowY = panelBox.y + int((gain.rows / 2 + 0.5) * scale);
    // The added half aims at the pixel's centre: column 512 of 1024 at scale 0.521 falls 266
    // pixels into the panel.
    const int columnX = panelBox.x + int((gain.cols / 2 + 0.5) * scale);
    cv::line(canvas, {panelBox.x, rowY}, {panelBox.x + panelBox.width - 1, rowY}, kPaper, 1);
    cv::line(canvas, {columnX, panelBox.y}, {columnX, panelBox.y + panelBox.height - 1}, kPaper, 1);

    // The colour bar: the map's top level at the top.
    cv::Mat ramp(kPanelHeight, 1, CV_8U);
    // Runs from 255 in the top row to 0 in the bottom one, through the same colour map as the
    // panel, so equal colours mean equal levels.
    for (int y = 0; y < kPanelHeight; ++y)
        ramp.at<unsigned char>(y) =
            cv::saturate_cast<unsigned char>(255.0 * (kPanelHeight - 1 - y) / (kPanelHeight - 1));
    cv::Mat bar;
    cv::applyColorMap(cv::repeat(ramp, 1, kBarWidth), bar, cv::COLORMAP_VIRIDIS);
    const cv::Rect barBox(kMargin + kPanelWidth + 16, kMargin, kBarWidth, kPanelHeight);
    bar.copyTo(canvas(barBox));
    cv::rectangle(canvas, barBox, kInk, 1);
    // These are limits of the mean, so for a colour map they can be narrower than the range in the
    // heading.
    label(canvas, "max " + number(shownHigh), {barBox.x + kBarWidth + 6, barBox.y + 10});
    label(canvas, "min " + number(shownLow), {barBox.x + kBarWidth + 6, barBox.y + barBox.height});

    const int plotWidth = kPanelWidth + 16 + kBarWidth;
    const cv::Rect rowBox(kMargin, plotsTop, plotWidth, kPlotHeight);
    const cv::Rect columnBox(kMargin, plotsTop + kPlotHeight + 40, plotWidth, kPlotHeight);
    // Both plots get the same low and high, so their heights can be compared.
    plotLine(canvas, rowBox, gain.row(gain.rows / 2), low, high,
             "gain along the centre row (y " + std::to_string(gain.rows / 2) + "), left to right" +
                 (channels == 3 ? ": blue, green, red" : ""));
    // A column of a wider map is not continuous in memory; the clone packs it for the reshape in
    // plotLine.
    plotLine(canvas, columnBox, gain.col(gain.cols / 2).clone(), low, high,
             "gain along the centre column (x " + std::to_string(gain.cols / 2) + "), top to bottom");
    return canvas;
}

} // namespace kestimage
