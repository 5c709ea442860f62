# Installation: the library, its header, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS KestImage EXPORT KestImageTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/KestImage.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KEST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KestImage)
install(EXPORT KestImageTargets NAMESPACE KestImage:: DESTINATION ${KEST_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestImageConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KestImageConfig.cmake INSTALL_DESTINATION ${KEST_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestImageConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestImageConfig.cmake ${PROJECT_BINARY_DIR}/KestImageConfigVersion.cmake
  DESTINATION ${KEST_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/KestImage.pc.in ${PROJECT_BINARY_DIR}/KestImage.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/KestImage.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
