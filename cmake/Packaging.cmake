# Installation and packages.
#
#   bin/                        quimbrel, kmvsim, ulvsh, kmvcal
#   <libdir>/                   libulvlibsh.a, libquimbrel_base.a, libulvlibsh_settings.a
#   <libdir>/cmake/ulvlibsh/    the package config: find_package(ulvlibsh) gives ulvlibsh::ulvlibsh
#   include/quimbrel/           ulvlibsh/*.h and base/*.h (included as "ulvlibsh/allocation.h")
#   share/quimbrel/             the sample definition files kmvsh.mem and memsh.mem
#   share/man/man1/             quimbrel.1, kmvsim.1, ulvsh.1, kmvcal.1
#
# The targets' own install() rules stand beside them (base/, ulvlibsh/, src/, tools/kmvsim/,
# tools/ulvsh/, tools/kmvcal/); this file installs the package config, the sample files and the
# manual pages, and sets up CPack: a .deb on Linux, a .zip on Windows.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers go one level down, so that the generic folder name "base" stays out of include/.
set(QUIMBREL_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/quimbrel")
set(QUIMBREL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ulvlibsh")

# --- the package config of ulvlibsh ---------------------------------------------------------
install(EXPORT ulvlibshTargets NAMESPACE ulvlibsh:: DESTINATION "${QUIMBREL_INSTALL_CMAKEDIR}")
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/ulvlibshConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/ulvlibshConfig.cmake"
  INSTALL_DESTINATION "${QUIMBREL_INSTALL_CMAKEDIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/ulvlibshConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/ulvlibshConfig.cmake"
              "${PROJECT_BINARY_DIR}/ulvlibshConfigVersion.cmake"
        DESTINATION "${QUIMBREL_INSTALL_CMAKEDIR}")

# --- sample definition files and manual pages -----------------------------------------------
install(FILES "${PROJECT_SOURCE_DIR}/data/kmvsh.mem" "${PROJECT_SOURCE_DIR}/data/memsh.mem"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/quimbrel")

# The pages name the build's own folder, region and version.
foreach(page quimbrel.1 kmvsim.1 ulvsh.1 kmvcal.1)
  configure_file("${PROJECT_SOURCE_DIR}/docs/man/${page}" "${PROJECT_BINARY_DIR}/man/${page}"
                 @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/man/${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()

# --- CPack ----------------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME "quimbrel")
set(CPACK_PACKAGE_VENDOR "quimbrel")
set(CPACK_PACKAGE_CONTACT "quimbrel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Calibration monitor for the analog channels of the KMV remote I/O device")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "quimbrel attaches to the KMV driver's shared variable table, shows a live table of the\n"
  "first eight analog inputs with their statistics, and writes raw values into the analog\n"
  "outputs. The package also holds the driver simulator kmvsim, the table inspector ulvsh,\n"
  "the calibration sweep kmvcal, the static library ulvlibsh with its headers and CMake\n"
  "package config, and sample definition files.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "quimbrel_${PROJECT_VERSION}")
set(CPACK_STRIP_FILES OFF)  # fatal error reports resolve function names from the debug info
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_PACKAGE_FILE_NAME "quimbrel-${PROJECT_VERSION}-windows-x86_64")
  # The zip unpacks to one folder holding bin/, lib/, include/ and share/.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR "DEB")
  # Debian's own file name: quimbrel_<version>_<architecture>.deb
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  # The runtime dependencies (libfmt9, libspdlog1.10, libstdc++6, libc6, ...) come from
  # dpkg-shlibdeps on the installed executables.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # weasyprint or chromium print kmvcal's certificate to PDF (without one it stays HTML);
  # building a driver against ulvlibsh needs the headers of its dependencies.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS
      "weasyprint | chromium, fonts-dejavu-core, libfmt-dev, libspdlog-dev, cmake, g++")
endif()

include(CPack)
