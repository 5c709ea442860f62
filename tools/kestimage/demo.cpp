// demo: a made-up stained slide, photographed badly (vignetting, a brightness
// ramp, a blue cast, impulse noise), put through the tool's own corrections,
// with every result and one labelled before/after montage written to a folder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "image_io.hpp"
#include "subcommand.hpp"

namespace kestimage {

namespace {

namespace fs = std::filesystem;

struct DemoOptions {
    std::string folder = "kestimage-demo";
    bool force = false;
};

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// A point in [0, width) x [0, height), its y drawn first.
cv::Point drawPoint(cv::RNG& rng, int width, int height)
{
    const int y = rng.uniform(0, height);
    const int x = rng.uniform(0, width);
    return {x, y};
}

// A colour of blue, green and red each in its [low, high) range, red drawn
// first.
cv::Scalar drawColour(cv::RNG& rng, cv::Range blue, cv::Range green, cv::Range red)
{
    const int r = rng.uniform(red.start, red.end);
    const int g = rng.uniform(green.start, green.end);
    const int b = rng.uniform(blue.start, blue.end);
    return {double(b), double(g), double(r)};
}

// The slide as it is: a pale pink mount with cells (pink cytoplasm, purple
// nuclei) and red blood cells, slightly soft and grainy, in float BGR.
cv::Mat stainedSlide()
{
    cv::RNG rng(2026);
    cv::Mat slide(kHeight, kWidth, CV_32FC3, cv::Scalar(236, 232, 240));
    // One draw per statement, so that every compiler paints the same slide:
    // C++ leaves the order of a call's arguments to the compiler (g++ and
    // clang++ differ), and this is the order the slide has always been drawn in.
    for (int i = 0; i < 95; ++i) {
        const cv::Point centre = drawPoint(rng, kWidth, kHeight);
        const int minor = rng.uniform(12, 26);
        const int major = rng.uniform(16, 34);
        const cv::Size axes(major, minor);
        const double angle = rng.uniform(0.0, 180.0);
        const cv::Scalar cytoplasm = drawColour(rng, {185, 215}, {120, 160}, {205, 230});
        cv::ellipse(slide, centre, axes, angle, 0, 360, cytoplasm, cv::FILLED, cv::LINE_AA);
        const cv::Scalar nucleus = drawColour(rng, {135, 165}, {50, 80}, {95, 125});
        const int dy = rng.uniform(-axes.height / 4, axes.height / 4 + 1);
        const int dx = rng.uniform(-axes.width / 4, axes.width / 4 + 1);
        const cv::Point offset(dx, dy);
        cv::ellipse(slide, centre + offset, cv::Size(axes.width * 2 / 5, axes.height * 2 / 5), angle, 0, 360,
                    nucleus, cv::FILLED, cv::LINE_AA);
    }
    for (int i = 0; i < 90; ++i) {
        const cv::Point centre = drawPoint(rng, kWidth, kHeight);
        const int radius = rng.uniform(7, 10);
        cv::circle(slide, centre, radius, cv::Scalar(125, 105, 215), cv::FILLED, cv::LINE_AA);
        cv::circle(slide, centre, radius / 2, cv::Scalar(160, 145, 225), cv::FILLED, cv::LINE_AA);
    }
    cv::GaussianBlur(slide, slide, cv::Size(0, 0), 1.2);
    cv::Mat grain(slide.size(), CV_32FC3);
    rng.fill(grain, cv::RNG::NORMAL, 0, 2.5);
    return slide + grain;
}

// The slide as a poor microscope camera sees it: light falling off to 60 %
// in the corners, a ramp from left to right, a blue cast, salt-and-pepper
// noise on a few samples.
cv::Mat photographed(const cv::Mat& slide)
{
    cv::Mat light(slide.size(), CV_32F);
    const double cx = (kWidth - 1) / 2.0, cy = (kHeight - 1) / 2.0, corner2 = cx * cx + cy * cy;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / corner2;
            light.at<float>(y, x) = float((1 - 0.4 * r2) * (0.92 + 0.16 * x / (kWidth - 1)));
        }
    cv::Mat light3, lit;
    cv::merge(std::vector<cv::Mat>{light, light, light}, light3);
    cv::multiply(slide, light3, lit);
    cv::Mat shot;
    cv::multiply(lit, cv::Scalar(1.0, 0.9, 0.78), shot);
    shot.convertTo(shot, CV_8UC3);
    cv::RNG rng(7);
    unsigned char* samples = shot.data;
    for (size_t i = 0; i < shot.total() * 3 / 400; ++i)
        samples[rng.uniform(0, int(shot.total() * 3))] = rng.uniform(0, 2) ? 255 : 0;
    return shot;
}

double median(const cv::Mat& grey)
{
    std::vector<unsigned char> values(grey.begin<unsigned char>(), grey.end<unsigned char>());
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The corners' brightness over the centre's: medians of the grey level in
// patches of a sixteenth of the sides, where the mount outweighs the cells.
double cornerToCentre(const cv::Mat& colour)
{
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    const int w = grey.cols / 16, h = grey.rows / 16;
    const double centre = median(grey(cv::Rect((grey.cols - w) / 2, (grey.rows - h) / 2, w, h)));
    double corners = 0;
    for (const cv::Point at : {cv::Point(0, 0), cv::Point(grey.cols - w, 0), cv::Point(0, grey.rows - h),
                               cv::Point(grey.cols - w, grey.rows - h)})
        corners += median(grey(cv::Rect(at.x, at.y, w, h)));
    return corners / 4 / centre;
}

// The mount's colour near the centre: per channel, the median of the patch.
cv::Vec3d mountColour(const cv::Mat& colour)
{
    const int w = colour.cols / 8, h = colour.rows / 8;
    std::vector<cv::Mat> planes;
    cv::split(colour(cv::Rect((colour.cols - w) / 2, (colour.rows - h) / 2, w, h)), planes);
    return {median(planes[0]), median(planes[1]), median(planes[2])};
}

int extremes(const cv::Mat& image)
{
    const cv::Mat samples = image.reshape(1);
    return cv::countNonZero(samples == 0) + cv::countNonZero(samples == 255);
}

// Mean absolute difference between horizontal neighbours: what a blur lowers.
double roughness(const cv::Mat& image)
{
    cv::Mat a, b, difference;
    image(cv::Rect(1, 0, image.cols - 1, image.rows)).convertTo(a, CV_32F);
    image(cv::Rect(0, 0, image.cols - 1, image.rows)).convertTo(b, CV_32F);
    cv::absdiff(a, b, difference);
    const cv::Scalar mean = cv::mean(difference);
    return (mean[0] + mean[1] + mean[2]) / 3;
}

std::string format(const char* pattern, double a, double b = 0, double c = 0, double d = 0, double e = 0,
                   double f = 0)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, a, b, c, d, e, f);
    return text;
}

struct Step {
    std::string name;
    std::string file;
    cv::Mat image;
    std::string change; // one line: what changed
    std::string from;   // the picture it started from
};

// A panel of the montage: the picture scaled down under a title and a line.
cv::Mat panel(const cv::Mat& image, const std::string& title, const std::string& line)
{
    const int width = 560, height = width * image.rows / image.cols, bar = 58;
    cv::Mat out(height + bar, width, CV_8UC3, cv::Scalar(34, 34, 34));
    cv::resize(image, out(cv::Rect(0, bar, width, height)), cv::Size(width, height), 0, 0, cv::INTER_AREA);
    // A detail at twice the frame's scale, where grain and impulses show.
    const cv::Rect detail(image.cols * 5 / 8, image.rows * 5 / 8, 110, 80);
    // Bottom centre: the corners, where the vignetting is judged, stay in view.
    const cv::Rect inset((width - 2 * detail.width) / 2, bar + height - 2 * detail.height - 8,
                         2 * detail.width, 2 * detail.height);
    cv::resize(image(detail), out(inset), inset.size(), 0, 0, cv::INTER_NEAREST);
    cv::rectangle(out, inset, cv::Scalar(255, 255, 255), 1);
    cv::putText(out, "detail x2", cv::Point(inset.x + 4, inset.y + inset.height - 6),
                cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    cv::putText(out, title, cv::Point(10, 25), cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(255, 255, 255), 2,
                cv::LINE_AA);
    cv::putText(out, line, cv::Point(10, 48), cv::FONT_HERSHEY_SIMPLEX, 0.48, cv::Scalar(200, 220, 255), 1,
                cv::LINE_AA);
    return out;
}

cv::Mat montage(const std::vector<Step>& steps, const std::vector<std::string>& lines)
{
    std::vector<cv::Mat> panels;
    for (size_t i = 0; i < steps.size(); ++i)
        panels.push_back(panel(
            steps[i].image, steps[i].from.empty() ? steps[i].name : steps[i].name + ", from " + steps[i].from,
            lines[i]));
    const int gap = 6, columns = 3, rows = int((panels.size() + columns - 1) / columns);
    const cv::Size cell = panels[0].size();
    cv::Mat out(rows * (cell.height + gap) + gap, columns * (cell.width + gap) + gap, CV_8UC3,
                cv::Scalar(16, 16, 16));
    for (size_t i = 0; i < panels.size(); ++i)
        panels[i].copyTo(
            out(cv::Rect(gap + int(i % columns) * (cell.width + gap),
                         gap + int(i / columns) * (cell.height + gap), cell.width, cell.height)));
    return out;
}

const Subcommand& find(const std::vector<Subcommand>& all, const std::string& name)
{
    return *std::find_if(all.begin(), all.end(), [&](const Subcommand& s) { return s.name == name; });
}

int demo(const DemoOptions& options)
{
    const fs::path folder(options.folder);
    std::error_code error;
    for (const std::string& name : std::vector<std::string>{"input", "result", "denoise", "balance",
                                                            "flatfield", "background", "smooth", "montage"}) {
        const fs::path file = folder / ("demo-" + name + ".png");
        if (fs::exists(file, error) && !options.force) {
            std::cerr << "error: " << file.string()
                      << " exists: not overwritten (use --force to replace it)\n";
            return 1;
        }
    }
    fs::create_directories(folder, error);
    if (error) {
        std::cerr << "error: cannot create the folder " << folder.string() << " (" << error.message()
                  << ")\n";
        return 1;
    }

    const cv::Mat input = photographed(stainedSlide());
    const std::vector<Subcommand> all = allSubcommands();
    std::vector<Step> steps{{"before", "demo-input.png", input, "", ""}};
    const double inputCorners = cornerToCentre(input);
    const cv::Vec3d inputMount = mountColour(input);
    const int inputExtremes = extremes(input);
    steps[0].change =
        format("%.0f x %.0f, corners at %.0f %% of the centre, mount B %.0f G %.0f R %.0f", kWidth, kHeight,
               100 * inputCorners, inputMount[0], inputMount[1], inputMount[2]);
    std::vector<std::string> lines{
        format("corners %.0f %% of centre, blue cast, %.0f impulses", 100 * inputCorners, inputExtremes)};
    // The result and the recommended chain go into the montage after the
    // frame before; the two other corrections start from a step of it.
    steps.push_back({});
    lines.push_back("");

    // The recommended chain for a slide: impulses out first (a white
    // impulse would count as a bright region), then the colour, then the
    // light. The background correction is the flat field's alternative for
    // bright-field slides, the smoothing an optional last step.
    struct Planned {
        const char* name;
        const char* title;
        int from; // index of the step it starts from
    };
    const Planned plan[] = {{"denoise", "1 denoise", 0},
                            {"balance", "2 balance", 2},
                            {"flatfield", "3 flat field", 3},
                            {"background", "or: background", 3},
                            {"smooth", "optional: smooth", 4}};
    for (const Planned& planned : plan) {
        const std::string name = planned.name;
        const Step& start = steps[size_t(planned.from)];
        const Subcommand& subcommand = find(all, name);
        Frame frame{start.image.clone(), "demo", start.image, cv::Mat(), {}};
        Record record;
        const Outcome outcome = subcommand.process(frame, record);
        if (!outcome.done) {
            std::cerr << "error: demo " << name << ": " << outcome.reason << "\n";
            return 1;
        }
        const cv::Mat result = frame.fileResult.empty() ? frame.image : frame.fileResult;
        Step step{planned.title, "demo-" + name + ".png", result, "", start.name};
        if (name == "balance") {
            const cv::Vec3d before = mountColour(start.image), mount = mountColour(result);
            step.change =
                record.summary + format("; mount B %.0f G %.0f R %.0f -> B %.0f G %.0f R %.0f", before[0],
                                        before[1], before[2], mount[0], mount[1], mount[2]);
            lines.push_back(format("gains R x%.2f G x%.2f B x%.2f: the blue cast is gone",
                                   record.fields["gains"]["red"].get<double>(),
                                   record.fields["gains"]["green"].get<double>(),
                                   record.fields["gains"]["blue"].get<double>()));
        } else if (name == "background" || name == "flatfield") {
            const double before = cornerToCentre(start.image), corners = cornerToCentre(result);
            step.change =
                format("corner-to-centre brightness %.0f %% -> %.0f %%", 100 * before, 100 * corners) + " (" +
                record.summary + ")";
            lines.push_back(format("corners %.0f %% -> %.0f %% of the centre", 100 * before, 100 * corners));
        } else if (name == "smooth") {
            const double before = roughness(start.image), after = roughness(result);
            step.change =
                format("neighbour differences %.1f -> %.1f levels: edges and grain softened", before, after);
            lines.push_back(format("neighbour differences %.1f -> %.1f levels", before, after));
        } else {
            const int before = extremes(start.image), after = extremes(result);
            step.change =
                format("samples at 0 or 255: %.0f -> %.0f", before, after) + " (" + record.summary + ")";
            lines.push_back(format("impulses %.0f -> %.0f", before, after));
        }
        steps.push_back(step);
    }
    // The result: the chain's last step (the flat field).
    const Step& last = steps[4];
    steps[1] = {"result", "demo-result.png", last.image,
                format("corners %.0f %% of the centre, mount B %.0f G %.0f R %.0f",
                       100 * cornerToCentre(last.image), mountColour(last.image)[0],
                       mountColour(last.image)[1], mountColour(last.image)[2]),
                "before (steps 1-3)"};
    lines[1] = format("corners %.0f %% of centre, cast and impulses gone", 100 * cornerToCentre(last.image));

    try {
        for (const Step& step : steps)
            writeImage((folder / step.file).string(), step.image);
        writeImage((folder / "demo-montage.png").string(), montage(steps, lines));
    } catch (const IoError& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    std::cout << "A made-up stained slide, photographed with vignetting, a brightness ramp, a blue cast and "
                 "impulse noise, through the recommended chain (denoise, balance, flat field), each step "
                 "starting from the one before it:\n";
    for (const Step& step : steps)
        std::cout << "  " << (folder / step.file).string() << "\n      " << step.name
                  << (step.from.empty() ? "" : " (from " + step.from + ")") << ": " << step.change << "\n";
    std::cout << "Before and after, side by side: " << (folder / "demo-montage.png").string() << "\n";
    return 0;
}

} // namespace

Subcommand demoSubcommand()
{
    Subcommand s;
    s.name = "demo";
    s.description = "Demonstration without input: a made-up slide through every correction, before and after";
    s.example = "kestimage demo -o demo     then open demo/demo-montage.png";
    const auto options = std::make_shared<DemoOptions>();
    s.addOptions = [options](CLI::App& app) {
        app.add_option("-o,--output", options->folder, "Folder for the pictures")->capture_default_str();
        app.add_flag("-f,--force", options->force, "Replace the pictures of an earlier demo there");
    };
    s.run = [options] { return demo(*options); };
    return s;
}

} // namespace kestimage
