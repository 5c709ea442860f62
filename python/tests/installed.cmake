# Script of the python_installed test: installs the python component into a
# scratch prefix and imports kestimage from there, away from the build tree.
file(REMOVE_RECURSE ${KEST_WORK_DIR})
set(prefix ${KEST_WORK_DIR}/prefix)
set(config_args)
if(KEST_CONFIG)
  set(config_args --config ${KEST_CONFIG})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${KEST_BUILD_DIR} --prefix ${prefix} --component python
                        ${config_args}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "installing the python component failed (${result})")
endif()
set(site ${prefix}/${KEST_PYTHON_INSTALL_DIR})
foreach(file __init__.py py.typed _core.pyi batch.py _batch_schedule.py _batch_files.py _batch_calibration.py
             _batch_operations.py)
  if(NOT EXISTS ${site}/kestimage/${file})
    message(FATAL_ERROR "not installed: ${site}/kestimage/${file}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${site} PYTHONDONTWRITEBYTECODE=1
                        ${KEST_PYTHON} -c
                        "import kestimage, numpy; assert kestimage.__file__.startswith('${site}'), kestimage.__file__; assert kestimage.__version__ == '${KEST_VERSION}', kestimage.__version__; import importlib.metadata as m; assert m.version('kestimage') == '${KEST_VERSION}', m.version('kestimage'); kestimage.flip(numpy.zeros((2, 2), numpy.uint8), 0)"
                WORKING_DIRECTORY ${KEST_WORK_DIR}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "kestimage does not import from ${site} (${result})")
endif()
