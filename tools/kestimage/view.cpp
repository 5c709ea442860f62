// view: the viewer's page (python3 -m kestimage view), started from the tool.
// The page is the Python package's; this only finds the package and execs
// its interpreter with the arguments given.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include "subcommand.hpp"

namespace kestimage {

namespace fs = std::filesystem;

Subcommand viewSubcommand()
{
    const auto app = std::make_shared<CLI::App*>(nullptr);
    Subcommand s;
    s.name = "view";
    s.description =
        "Opens a page on your frames to choose a correction by looking, then runs it on the folder "
        "(python3 -m kestimage view)";
    s.example = "kestimage view frames/ -o corrected/";
    s.addOptions = [app](CLI::App& sub) {
        *app = &sub;
        // Everything after view is the page's: python3 -m kestimage view --help lists it.
        sub.prefix_command();
        sub.set_help_flag();
        sub.footer("Arguments: FOLDER|FILE... [-o OUTPUT] [--port N] [--no-browser]; kestimage view --help "
                   "gives them all.");
    };
    s.run = [app]() -> int {
        const char* chosen = std::getenv("KESTIMAGE_PYTHON");
#ifdef KESTIMAGE_PYTHON_DEFAULT
        const std::string fallback = KESTIMAGE_PYTHON_DEFAULT;
#else
        const std::string fallback = "python3";
#endif
        const std::string python = chosen && *chosen ? chosen : fallback;
        // In a build tree the package sits in build/python beside build/tools.
        std::error_code error;
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        if (!error) {
            const fs::path package = self.parent_path().parent_path().parent_path() / "python";
            if (fs::exists(package / "kestimage" / "__init__.py", error)) {
                const char* path = std::getenv("PYTHONPATH");
                const std::string value = package.string() + (path && *path ? ":" + std::string(path) : "");
                setenv("PYTHONPATH", value.c_str(), 1);
            }
        }
        std::vector<std::string> arguments = {python, "-m", "kestimage", "view"};
        for (const std::string& extra : (*app)->remaining())
            arguments.push_back(extra);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::cout.flush();
        execvp(argv[0], argv.data());
        std::cerr << "error: cannot start " << python << " (" << std::strerror(errno)
                  << "): the page needs Python 3 with the kestimage package (KESTIMAGE_PYTHON names another "
                     "interpreter)\n";
        return 1;
    };
    return s;
}

} // namespace kestimage
