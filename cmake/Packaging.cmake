# Installation and packages.
#
#   bin/                        quimbrel, kmvsim, ulvsh, kmvcal                     (programs)
#   <libdir>/                   libulvlibsh.a, libquimbrel_base.a, libulvlibsh_settings.a
#                                                                                  (development)
#   <libdir>/cmake/ulvlibsh/    the package config: find_package(ulvlibsh) gives ulvlibsh::ulvlibsh
#                                                                                  (development)
#   include/quimbrel/           ulvlibsh/*.h and base/*.h (included as "ulvlibsh/allocation.h")
#                                                                                  (development)
#   share/quimbrel/             the sample definition files kmvsh.mem and memsh.mem (programs)
#   share/man/man1/             quimbrel.1, kmvsim.1, ulvsh.1, kmvcal.1; gzipped outside Windows
#                                                                                     (programs)
#   share/doc/<package>/        copyright and changelog.gz of each Debian package; LICENSE in the
#                               Windows zip
#   share/lintian/overrides/    the tags of lintian each Debian package answers (see README)
#
# Every install() rule names its component: "programs" (the Debian package quimbrel) or
# "development" (quimbrel-dev). The targets' own rules stand beside them (base/, ulvlibsh/, src/,
# tools/kmvsim/, tools/ulvsh/, tools/kmvcal/); this file installs the package config, the sample
# files, the manual pages and the packages' documents, and sets up CPack: on Linux one .deb per
# component and quimbrel-dbgsym (a .ddeb) with the programs' debug information; on Windows one
# .zip of everything.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers go one level down, so that the generic folder name "base" stays out of include/.
set(QUIMBREL_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/quimbrel")
set(QUIMBREL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ulvlibsh")

# --- the package config of ulvlibsh ---------------------------------------------------------
install(EXPORT ulvlibshTargets NAMESPACE ulvlibsh:: DESTINATION "${QUIMBREL_INSTALL_CMAKEDIR}"
        COMPONENT development)
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/ulvlibshConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/ulvlibshConfig.cmake"
  INSTALL_DESTINATION "${QUIMBREL_INSTALL_CMAKEDIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/ulvlibshConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/ulvlibshConfig.cmake"
              "${PROJECT_BINARY_DIR}/ulvlibshConfigVersion.cmake"
        DESTINATION "${QUIMBREL_INSTALL_CMAKEDIR}" COMPONENT development)

# --- sample definition files and manual pages -----------------------------------------------
install(FILES "${PROJECT_SOURCE_DIR}/data/kmvsh.mem" "${PROJECT_SOURCE_DIR}/data/memsh.mem"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/quimbrel" COMPONENT programs)

# The pages name the build's own folder, region and version. Debian's pages are gzipped, without
# a name or a time in the header (gzip -9n), so that the same sources give the same package.
set(QUIMBREL_MAN_PAGES quimbrel.1 kmvsim.1 ulvsh.1 kmvcal.1)
set(gzipped_pages)
foreach(page IN LISTS QUIMBREL_MAN_PAGES)
  configure_file("${PROJECT_SOURCE_DIR}/docs/man/${page}" "${PROJECT_BINARY_DIR}/man/${page}"
                 @ONLY)
  if(WIN32)
    install(FILES "${PROJECT_BINARY_DIR}/man/${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
            COMPONENT programs)
  else()
    list(APPEND gzipped_pages "${PROJECT_BINARY_DIR}/man/${page}.gz")
  endif()
endforeach()

# --- the packages' documents ----------------------------------------------------------------
# copyright (machine-readable, Apache-2.0) and the Debian changelog, gzipped as the pages; a
# native package keeps it as changelog.gz.
if(WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
          COMPONENT programs)
else()
  find_program(QUIMBREL_GZIP gzip REQUIRED)
  set(gzipped ${gzipped_pages} "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog"
                 "${PROJECT_BINARY_DIR}/packaging/changelog" COPYONLY)
  foreach(file IN LISTS gzipped)
    string(REGEX REPLACE "\\.gz$" "" plain "${file}")
    add_custom_command(OUTPUT "${file}"
                       COMMAND "${QUIMBREL_GZIP}" -9nkf "${plain}"
                       DEPENDS "${plain}" VERBATIM)
  endforeach()
  add_custom_target(quimbrel_gzipped_documents ALL DEPENDS ${gzipped})
  install(FILES ${gzipped_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT programs)
  foreach(package_component IN ITEMS "quimbrel;programs" "quimbrel-dev;development")
    list(GET package_component 0 package)
    list(GET package_component 1 component)
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright"
                  "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component})
    if(EXISTS "${PROJECT_SOURCE_DIR}/packaging/lintian/${package}")
      install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian/${package}"
              DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" COMPONENT ${component})
    endif()
  endforeach()
endif()

# --- CPack ----------------------------------------------------------------------------------
# SPDX-License-Identifier: Apache-2.0 (LICENSE; the Debian packages' copyright files say the same)
set(QUIMBREL_MAINTAINER "quimbrel developers <quimbrel-dev@lists.quimbrel.org>")
set(CPACK_PACKAGE_NAME "quimbrel")
set(CPACK_PACKAGE_VENDOR "quimbrel developers")
set(CPACK_PACKAGE_CONTACT "${QUIMBREL_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "quimbrel_${PROJECT_VERSION}")
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_GENERATOR "ZIP")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Calibration monitor for the analog channels of the KMV remote I/O device")
  set(CPACK_PACKAGE_FILE_NAME "quimbrel-${PROJECT_VERSION}-windows-x86_64")
  # The zip unpacks to one folder holding bin/, lib/, include/ and share/: all components, and
  # the executables keep their debug information for the stack traces of fatal reports.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_GENERATOR "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL programs development)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME "quimbrel")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "quimbrel-dev")
  # Debian's own file names: quimbrel_<version>_<architecture>.deb, quimbrel-dev_..., and
  # quimbrel-dbgsym_<version>_<architecture>.ddeb.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUIMBREL_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION "electronics")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")

  # The programs are stripped; their debug information goes to quimbrel-dbgsym (found by the
  # build ID under /usr/lib/debug/.build-id), and each keeps a MiniDebugInfo section, so that
  # fatal reports name functions without the -dbgsym package: packaging/PreBuild.cmake does
  # this, and strips the debug information of the static libraries as Debian does;
  # packaging/PostBuild.cmake builds quimbrel-dbgsym. CPack's own debug packages cannot be used:
  # it splits the debug information off after the last script that could add the section.
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/PreBuild.cmake")
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/PostBuild.cmake")
  set(CPACK_QUIMBREL_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
  set(CPACK_QUIMBREL_DBGSYM_ROOT "${PROJECT_BINARY_DIR}/_CPack_Packages/quimbrel-dbgsym")

  # The programs' runtime dependencies (libfmt9, libspdlog1.10, libstdc++6, libc6, ...) come from
  # dpkg-shlibdeps on the installed executables. weasyprint or chromium print kmvcal's
  # certificate to PDF (without one it stays HTML).
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SUGGESTS "weasyprint | chromium, fonts-dejavu-core")
  # A driver built against ulvlibsh needs the headers of its dependencies and a compiler; the
  # static libraries need no program of quimbrel.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libfmt-dev, libspdlog-dev")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS "cmake, g++ (>= 4:12)")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "quimbrel")

  # The synopsis, then the extended description in lines of at most 80 columns.
  string(CONCAT CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "calibration monitor for the analog channels of the KMV remote I/O device\n"
    "quimbrel attaches to the KMV driver's shared variable table, shows a live\n"
    "table of the first eight analog inputs with their statistics, and writes raw\n"
    "values into the analog outputs.\n"
    ".\n"
    "The package also holds the driver simulator kmvsim, the table inspector\n"
    "ulvsh, the calibration sweep kmvcal with its certificates and records, the\n"
    "sample definition files and the manual pages.")
  string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "library for drivers of the KMV shared variable table\n"
    "ulvlibsh reads the driver's definition files, attaches to the named shared\n"
    "region of the KMV remote I/O device and gives typed access to its records.\n"
    ".\n"
    "This package holds the static libraries ulvlibsh, quimbrel_base and\n"
    "ulvlibsh_settings, their C++23 headers under /usr/include/quimbrel and the\n"
    "CMake package config: find_package(ulvlibsh) gives ulvlibsh::ulvlibsh.")
endif()

include(CPack)
