# nlohmann-json for the Windows build: Debian's headers (header-only).
include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
if(NOT TARGET nlohmann_json::nlohmann_json)
  quimbrel_host_headers(nlohmann_json::nlohmann_json nlohmann)
endif()
