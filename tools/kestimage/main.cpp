// kestimage: the library's corrections on image files, one subcommand each.
#include <algorithm>
#include <iostream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <CLI/CLI.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "batch.hpp"
#include "image_io.hpp"
#include "subcommand.hpp"

int main(int argc, char** argv)
{
    using namespace kestimage;
#if defined(__GLIBC__)
    // Every frame allocates planes of tens of megabytes and frees them again.
    // Left to the allocator's defaults each is a fresh mapping whose pages
    // fault in one by one (a third of a frame's time, and a lock that the
    // workers queue on); kept in the heap, the next frame reuses them.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
    // The tool reports unreadable files in its own words.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

    CLI::App app{"kestimage: corrections for camera and microscope frames (white balance, background, "
                 "flat field, smoothing, impulse noise, tone, flips).\n"
                 "Every subcommand takes image files or folders and writes its results to -o."};
    app.name("kestimage");
    app.set_version_flag("--version", std::string("kestimage ") + KESTIMAGE_VERSION + " (KestImage library " +
                                          KESTIMAGE_VERSION + ")");
    app.require_subcommand(1);
    app.footer("Examples:\n"
               "  kestimage demo -o demo                 see every correction on a made-up slide\n"
               "  kestimage balance photo.jpg -o balanced.jpg\n"
               "  kestimage background frames/ -o corrected/ --jobs 8\n"
               "  kestimage SUBCOMMAND --help            the options and an example of each");

    const std::vector<Subcommand> subcommands = allSubcommands();
    std::vector<BatchOptions> options(subcommands.size());
    std::vector<CLI::App*> apps;
    for (size_t i = 0; i < subcommands.size(); ++i) {
        const Subcommand& subcommand = subcommands[i];
        CLI::App* sub = app.add_subcommand(subcommand.name, subcommand.description);
        if (!subcommand.run)
            addBatchOptions(*sub, options[i]);
        if (subcommand.addOptions)
            subcommand.addOptions(*sub);
        const std::string notes = sub->get_footer();
        sub->footer((notes.empty() ? "" : notes + "\n\n") + "Example:\n  " + subcommand.example);
        apps.push_back(sub);
    }

    if (argc == 1) {
        std::cout << app.help();
        return 2;
    }
    const std::string first = argv[1];
    if (first[0] != '-' && std::none_of(subcommands.begin(), subcommands.end(),
                                        [&](const Subcommand& s) { return s.name == first; })) {
        std::cerr << "error: unknown subcommand '" << first << "': one of";
        for (const Subcommand& subcommand : subcommands)
            std::cerr << " " << subcommand.name;
        std::cerr << " (kestimage --help says what each does)\n";
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version exit with 0; every usage error with 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    for (size_t i = 0; i < subcommands.size(); ++i) {
        if (!apps[i]->parsed())
            continue;
        try {
            return subcommands[i].run ? subcommands[i].run() : runBatch(subcommands[i], options[i]);
        } catch (const std::exception& e) {
            std::cerr << "error: " << printable(e.what()) << "\n";
            return 1;
        }
    }
    return 2;
}
