# What `cmake --install` puts into the prefix: the program, the component's
# headers and static library with a CMake package and a pkg-config file, and
# the three object modules in one folder of their own.
include(CMakePackageConfigHelpers)

set(QUILLON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillon)
set(QUILLON_OBJECTS_DIR ${CMAKE_INSTALL_LIBDIR}/quillon/objects)

install(TARGETS quillon_component EXPORT quillonTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
list(TRANSFORM QUILLON_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/src/
     OUTPUT_VARIABLE QUILLON_HEADER_FILES)
install(FILES ${QUILLON_HEADER_FILES} ${QUILLON_INCLUDE_DIR}/quillon/QuillonVersion.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillon)
install(FILES ${QUILLON_WORKER_OBJECT} $<TARGET_OBJECTS:quillon_front_end_object>
        DESTINATION ${QUILLON_OBJECTS_DIR})
if(QUILLON_BUILD_DRIVER)
  install(TARGETS quillon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES $<TARGET_OBJECTS:quillon_driver_object> DESTINATION ${QUILLON_OBJECTS_DIR})
endif()
install(FILES LICENSE README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# One quillonTargets-<config>.cmake for each configuration installed, which
# quillonTargets.cmake includes all of.
install(EXPORT quillonTargets NAMESPACE quillon:: DESTINATION ${QUILLON_CMAKE_DIR})
configure_package_config_file(cmake/quillonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quillonConfig.cmake INSTALL_DESTINATION ${QUILLON_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quillonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quillonConfig.cmake
              ${PROJECT_BINARY_DIR}/quillonConfigVersion.cmake
        DESTINATION ${QUILLON_CMAKE_DIR})

# Relative to the file itself, so the package works wherever --prefix puts it.
# A .pc names one library: QuillonInstallPkgConfig.cmake picks which at install time.
file(RELATIVE_PATH QUILLON_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
set(QUILLON_PC_LIBRARY quillon)
configure_file(cmake/quillon.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/release/quillon.pc @ONLY)
set(QUILLON_PC_LIBRARY quillond)
configure_file(cmake/quillon.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/debug/quillon.pc @ONLY)
install(CODE "set(QUILLON_PC_BUILD_DIR \"${PROJECT_BINARY_DIR}/pkgconfig\")
set(QUILLON_PC_DESTINATION \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")")
install(SCRIPT cmake/QuillonInstallPkgConfig.cmake)
