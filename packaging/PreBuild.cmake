# Run by CPack on the installed files before it builds the Debian packages: strips every program,
# puts its debug information aside for the -dbgsym package and gives it a MiniDebugInfo section
# (packaging/split-debug.sh), and strips the static libraries' debug information, as dh_strip
# does (the symbols a link needs stay).
file(REMOVE_RECURSE "${CPACK_QUIMBREL_DBGSYM_ROOT}")
file(GLOB_RECURSE installed LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS installed)
  if(file MATCHES "/usr/bin/[^/]+$")
    execute_process(COMMAND sh "${CPACK_QUIMBREL_PACKAGING_DIR}/split-debug.sh" "${file}"
                            "${CPACK_QUIMBREL_DBGSYM_ROOT}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "stripping ${file} failed: ${status}")
    endif()
  elseif(file MATCHES "/usr/lib/[^/]+/[^/]+\\.a$")
    execute_process(COMMAND strip --strip-debug --remove-section=.comment
                            --remove-section=.note --enable-deterministic-archives "${file}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "stripping ${file} failed: ${status}")
    endif()
  endif()
endforeach()
