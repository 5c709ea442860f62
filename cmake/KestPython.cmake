# Finds the Python 3 that the package kestimage is built for, and pybind11.
# Sets KEST_PYTHON_FOUND.
#
# Without -DPython3_EXECUTABLE the interpreter is the first python3 that can
# import numpy: an interpreter on PATH when it can, else the system's
# /usr/bin/python3, whose Debian packages (numpy, pytest) an interpreter of
# its own, such as pyenv's, does not see. An active virtual environment is
# the exception: its python3 is the one meant, so when it cannot import numpy
# the package is not built, with a warning saying why, rather than built for
# another Python that the environment would not load it in.
set(_kest_venv_python "")
if(NOT Python3_EXECUTABLE)
  find_program(_kest_path_python NAMES python3 NO_CACHE)
  if(DEFINED ENV{VIRTUAL_ENV} AND EXISTS "$ENV{VIRTUAL_ENV}/bin/python3")
    set(_kest_venv_python "$ENV{VIRTUAL_ENV}/bin/python3")
  endif()
  if(_kest_venv_python)
    set(_kest_candidates ${_kest_venv_python})
  else()
    set(_kest_candidates ${_kest_path_python} /usr/bin/python3)
  endif()
  foreach(_kest_candidate IN LISTS _kest_candidates)
    if(EXISTS ${_kest_candidate})
      execute_process(COMMAND ${_kest_candidate} -c "import numpy" RESULT_VARIABLE _kest_numpy
                      OUTPUT_QUIET ERROR_QUIET)
      if(_kest_numpy EQUAL 0)
        set(Python3_EXECUTABLE ${_kest_candidate} CACHE FILEPATH "The Python 3 interpreter of the package")
        break()
      endif()
    endif()
  endforeach()
  if(_kest_venv_python AND NOT Python3_EXECUTABLE)
    message(WARNING "The active virtual environment ($ENV{VIRTUAL_ENV}) has no numpy, so the Python package "
                    "kestimage is not built for it. Make the environment with --system-site-packages "
                    "(Debian's python3-numpy), install numpy into it, or pick an interpreter with "
                    "-DPython3_EXECUTABLE=/usr/bin/python3.")
  endif()
endif()

set(KEST_PYTHON_FOUND OFF)
if(NOT (_kest_venv_python AND NOT Python3_EXECUTABLE))
  find_package(Python3 3.8 QUIET COMPONENTS Interpreter Development.Module NumPy)
endif()
if(Python3_FOUND)
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 2.6 CONFIG QUIET)
  if(pybind11_FOUND)
    set(KEST_PYTHON_FOUND ON)
  endif()
endif()
