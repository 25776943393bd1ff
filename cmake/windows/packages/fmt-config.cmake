# fmt for the Windows build: Debian's headers, header-only.
include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
if(NOT TARGET fmt::fmt)
  quimbrel_host_headers(fmt::fmt fmt)
  set_property(TARGET fmt::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
endif()
