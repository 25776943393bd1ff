# Boost for the Windows build: Debian's headers; only header-only parts are used (Stacktrace).
include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
if(NOT TARGET Boost::headers)
  quimbrel_host_headers(Boost::headers boost)
endif()
