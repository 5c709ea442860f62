// Bindings of the profiles (files/profile.hpp): a profile's JSON read and
// checked by the front end's one reader, given to Python as the steps with
// every option written out and the resources' paths resolved.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "profile.hpp"

namespace kestpy {

namespace py = pybind11;

namespace {

py::object asPython(const kestimage::Profile& profile)
{
    return py::module_::import("json").attr("loads")(py::str(kestimage::profileJson(profile).dump()));
}

} // namespace

void bindProfile(py::module_& module)
{
    module.def(
        "read_profile",
        [](const std::string& path) {
            kestimage::Profile profile;
            {
                py::gil_scoped_release release;
                profile = kestimage::readProfile(path);
            }
            return asPython(profile);
        },
        py::arg("path"),
        "A profile file read and checked: {\"kestimage_profile\": 1, \"steps\": [...]}, every option "
        "written out, resource paths relative to the file's folder resolved. ImageFileError says what is "
        "refused.");
    module.def(
        "parse_profile",
        [](const std::string& text, const std::string& folder, const std::string& name) {
            return asPython(kestimage::parseProfile(text, folder, name));
        },
        py::arg("text"), py::arg("folder") = "", py::arg("name") = "profile",
        "A profile's JSON text checked as read_profile checks a file; relative resource paths are taken "
        "from folder.");
}

} // namespace kestpy
