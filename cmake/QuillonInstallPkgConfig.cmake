# Run by `cmake --install`: puts the quillon.pc that names a release's
# libquillon.a, or for a Debug install the one that names libquillond.a,
# unless a release's is there already. Debug and Release share a prefix, and
# pkg-config hands out the release library whichever was installed last.
set(quillon_pc_config release)
if(CMAKE_INSTALL_CONFIG_NAME MATCHES "^[Dd][Ee][Bb][Uu][Gg]$")
  set(quillon_pc_config debug)
  set(quillon_pc_installed "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QUILLON_PC_DESTINATION}/quillon.pc")
  if(EXISTS "${quillon_pc_installed}")
    file(STRINGS "${quillon_pc_installed}" quillon_pc_release_library REGEX "-lquillon$")
    if(quillon_pc_release_library)
      set(quillon_pc_config "")
      message(STATUS "Kept: ${quillon_pc_installed} (it names the release library)")
    endif()
  endif()
endif()
if(quillon_pc_config)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${QUILLON_PC_DESTINATION}" TYPE FILE
       FILES "${QUILLON_PC_BUILD_DIR}/${quillon_pc_config}/quillon.pc")
endif()
