# Script of the install_host test: install, configure the host, build, run.
file(REMOVE_RECURSE ${KEST_WORK_DIR})
set(prefix ${KEST_WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}")
  endif()
endfunction()

set(config_args)
if(KEST_CONFIG)
  set(config_args --config ${KEST_CONFIG})
endif()
run(${CMAKE_COMMAND} --install ${KEST_BUILD_DIR} --prefix ${prefix} ${config_args})
# The host is built by the library's compiler, with the library's sanitizer
# runtime when there is one.
run(${CMAKE_COMMAND} -S ${KEST_HOST_SOURCE} -B ${KEST_WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${KEST_CXX_COMPILER} "-DCMAKE_EXE_LINKER_FLAGS=${KEST_HOST_LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${KEST_WORK_DIR}/build)
run(${KEST_WORK_DIR}/build/kest_host)

# The pkg-config file describes the same library.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB_RECURSE pc_file ${prefix}/*/KestImage.pc)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG} --exists --print-errors KestImage)
endif()
