# Finds what a part of quillon needs, or stops the configure with what is
# missing and how to get it, instead of CMake's own search details.
#   quillon_require_package(<package> [<find_package argument>...] DEBIAN <package> FOR <part>)
#   quillon_require_module(<prefix> <pkg-config module> DEBIAN <package> FOR <part>)
# A module becomes the imported target PkgConfig::<prefix>.
include_guard(GLOBAL)

function(quillon_report_missing what debian part)
  message(FATAL_ERROR "Missing ${what} (Debian: ${debian}), needed by ${part}. "
                      "Run scripts/install-deps to install it.")
endfunction()

function(quillon_require_package package)
  cmake_parse_arguments(PARSE_ARGV 1 required "" "DEBIAN;FOR" "")
  find_package(${package} ${required_UNPARSED_ARGUMENTS} QUIET)
  if(NOT ${package}_FOUND)
    quillon_report_missing("${package}" "${required_DEBIAN}" "${required_FOR}")
  endif()
endfunction()

function(quillon_require_module prefix module)
  cmake_parse_arguments(PARSE_ARGV 2 required "" "DEBIAN;FOR" "")
  find_package(PkgConfig QUIET)
  if(NOT PkgConfig_FOUND)
    quillon_report_missing("pkg-config" "pkg-config" "${required_FOR}")
  endif()
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    quillon_report_missing("pkg-config's ${module}" "${required_DEBIAN}" "${required_FOR}")
  endif()
endfunction()
