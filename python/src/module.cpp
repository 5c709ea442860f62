// kestimage._core: the library's corrections on numpy arrays, and the file
// front end that reads and writes their frames. The pure-Python package
// kestimage documents them and is what users import.
#include <pybind11/pybind11.h>

#include "arrays.hpp"
#include "bindings.hpp"

PYBIND11_MODULE(_core, module)
{
    module.doc() = "The compiled corrections of kestimage; import kestimage instead.";
    module.attr("__version__") = KEST_VERSION;
    pybind11::register_exception<kestpy::CorrectionFailure>(module, "CorrectionError", PyExc_RuntimeError);
    kestpy::bindBalance(module);
    kestpy::bindCalibration(module);
    kestpy::bindEstimate(module);
    kestpy::bindFiles(module);
    kestpy::bindWavelet(module);
    kestpy::bindFlatField(module);
    kestpy::bindFilters(module);
    kestpy::bindGeometry(module);
    kestpy::bindTone(module);
    kestpy::bindObject(module);
    kestpy::bindOperations(module);
    kestpy::bindProfile(module);
}
