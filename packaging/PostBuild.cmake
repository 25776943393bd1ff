# Run by CPack after it built the Debian packages: builds the programs' -dbgsym package from the
# debug information that packaging/PreBuild.cmake put aside (packaging/dbgsym.sh), in the folder
# where CPack puts the packages (CPACK_PACKAGE_FILES are still in its working folder here).
if(NOT IS_DIRECTORY "${CPACK_PACKAGE_DIRECTORY}")
  message(FATAL_ERROR "no folder for the packages: '${CPACK_PACKAGE_DIRECTORY}'")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  if(name MATCHES "^${CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME}_[^/]+\\.deb$")
    execute_process(COMMAND sh "${CPACK_QUIMBREL_PACKAGING_DIR}/dbgsym.sh" "${package}"
                            "${CPACK_QUIMBREL_DBGSYM_ROOT}" "${CPACK_PACKAGE_DIRECTORY}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "the -dbgsym package of ${package} failed: ${status}")
    endif()
  endif()
endforeach()
