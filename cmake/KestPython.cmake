# Finds the Python 3 that the package kestimage is built for, and pybind11.
# Sets KEST_PYTHON_FOUND.
#
# Without -DPython3_EXECUTABLE the interpreter is the first python3 that can
# import numpy: an interpreter on PATH (a virtual environment's, say) when it
# can, else the system's /usr/bin/python3, whose Debian packages (numpy,
# pytest) an interpreter of its own, such as pyenv's, does not see.
if(NOT Python3_EXECUTABLE)
  find_program(_kest_path_python NAMES python3 NO_CACHE)
  foreach(_kest_candidate IN ITEMS ${_kest_path_python} /usr/bin/python3)
    if(EXISTS ${_kest_candidate})
      execute_process(COMMAND ${_kest_candidate} -c "import numpy" RESULT_VARIABLE _kest_numpy
                      OUTPUT_QUIET ERROR_QUIET)
      if(_kest_numpy EQUAL 0)
        set(Python3_EXECUTABLE ${_kest_candidate} CACHE FILEPATH "The Python 3 interpreter of the package")
        break()
      endif()
    endif()
  endforeach()
endif()

set(KEST_PYTHON_FOUND OFF)
find_package(Python3 3.8 QUIET COMPONENTS Interpreter Development.Module NumPy)
if(Python3_FOUND)
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 2.6 CONFIG QUIET)
  if(pybind11_FOUND)
    set(KEST_PYTHON_FOUND ON)
  endif()
endif()
