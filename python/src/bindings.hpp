// The bindings of each library area, added to the module kestimage._core by
// module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace kestpy {

void bindBalance(pybind11::module_& module);
void bindCalibration(pybind11::module_& module);
void bindEstimate(pybind11::module_& module);
void bindFiles(pybind11::module_& module);
void bindWavelet(pybind11::module_& module);
void bindFlatField(pybind11::module_& module);
void bindFilters(pybind11::module_& module);
void bindGeometry(pybind11::module_& module);
void bindTone(pybind11::module_& module);
void bindObject(pybind11::module_& module);
void bindOperations(pybind11::module_& module);
void bindProfile(pybind11::module_& module);

} // namespace kestpy
