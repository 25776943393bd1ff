# Debian's header-only libraries for the Windows build. Each package gets an include folder of its
# own in the build tree, holding links to just its folders under /usr/include, so that the cross
# compiler never searches all of the host's /usr/include.

# quimbrel_host_headers(<target> <folder>...): an imported interface target whose include folder
# holds links to /usr/include/<folder> for each folder.
function(quimbrel_host_headers target)
  string(MAKE_C_IDENTIFIER "${target}" stem)
  set(dir "${CMAKE_BINARY_DIR}/host-headers/${stem}")
  foreach(folder IN LISTS ARGN)
    if(NOT IS_DIRECTORY "/usr/include/${folder}")
      message(FATAL_ERROR "${target}: /usr/include/${folder} is missing; see scripts/lib/packages.sh")
    endif()
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "/usr/include/${folder}" "${dir}/${folder}" SYMBOLIC)
  endforeach()
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${dir}")
endfunction()
