# spdlog for the Windows build: Debian's headers, header-only, on the external fmt.
include(CMakeFindDependencyMacro)
find_dependency(fmt)
include("${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake")
if(NOT TARGET spdlog::spdlog)
  quimbrel_host_headers(spdlog::spdlog spdlog)
  set_target_properties(spdlog::spdlog PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL
    INTERFACE_LINK_LIBRARIES fmt::fmt)
endif()
