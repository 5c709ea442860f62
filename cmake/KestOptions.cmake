# Warnings, sanitizers and the fuzz build, shared by every target of the project.
#
# KEST_SANITIZE takes a list of sanitizers (address,undefined or thread). Every
# report stops the program: a sanitizer finding fails the test that hit it.
# KEST_BUILD_FUZZ (clang only) adds the coverage hooks that libFuzzer needs to
# every object and builds the targets in fuzz/; unless told otherwise it
# sanitizes with address,undefined.

function(kest_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${KEST_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${KEST_WERROR}>:-Werror>)
  endif()
endfunction()

# GNU-style linkers (ld, gold, lld on ELF systems) take version scripts and
# --no-undefined; the Windows and macOS linkers do not.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT WIN32 AND NOT APPLE)
  set(KEST_GNU_LINKER TRUE)
else()
  set(KEST_GNU_LINKER FALSE)
endif()

if(KEST_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KEST_BUILD_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT KEST_SANITIZE)
    set(KEST_SANITIZE address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The shared library links with --no-undefined, except where the runtime that
# resolves the instrumentation comes with the executable: clang's sanitizer
# runtimes and libFuzzer's coverage hooks.
set(KEST_NO_UNDEFINED "LINKER:--no-undefined")

if(KEST_SANITIZE)
  string(REPLACE ";" "," _kest_sanitizers "${KEST_SANITIZE}")
  set(_kest_flags -fsanitize=${_kest_sanitizers})
  # GCC leaves float-to-integer overflow out of "undefined"; clang has it in.
  if(_kest_sanitizers MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND _kest_flags -fsanitize=float-cast-overflow)
  endif()
  add_compile_options(${_kest_flags} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(${_kest_flags})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(KEST_NO_UNDEFINED "")
  endif()
endif()
if(KEST_BUILD_FUZZ)
  set(KEST_NO_UNDEFINED "")
endif()

# The file name (soname) of OpenCV's imgcodecs library, into `variable`.
function(kest_imgcodecs_soname variable)
  get_target_property(configurations opencv_imgcodecs IMPORTED_CONFIGURATIONS)
  foreach(configuration IN LISTS configurations)
    get_target_property(soname opencv_imgcodecs IMPORTED_SONAME_${configuration})
    if(soname)
      set(${variable} ${soname} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  get_target_property(location opencv_imgcodecs LOCATION)
  get_filename_component(soname ${location} NAME)
  set(${variable} ${soname} PARENT_SCOPE)
endfunction()
