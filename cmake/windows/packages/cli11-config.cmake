# CLI11 for the Windows build: Debian's headers (header-only).
include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
if(NOT TARGET CLI11::CLI11)
  quimbrel_host_headers(CLI11::CLI11 CLI)
endif()
