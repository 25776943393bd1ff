# The build type, and whether the build carries debug information.

# A build without a build type is optimised with debug information, as the release preset: stack
# traces in fatal reports then name source lines.
get_property(QUIMBREL_MULTI_CONFIG GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(NOT QUIMBREL_MULTI_CONFIG AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING
      "Build type: Debug, Release, RelWithDebInfo or MinSizeRel" FORCE)
endif()

# QUIMBREL_DEBUG_INFO: a generator expression that is 1 in the configurations whose compiler flags
# give debug information (a last -g, -g1 to -g3, -ggdb or -gdwarf that no -g0 follows) and 0 in
# the others, for the tests that read source lines from stack traces.
if(QUIMBREL_MULTI_CONFIG)
  set(configs ${CMAKE_CONFIGURATION_TYPES})
else()
  set(configs ${CMAKE_BUILD_TYPE})
endif()
set(QUIMBREL_DEBUG_INFO "0")
foreach(config IN LISTS configs)
  string(TOUPPER "${config}" upper)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}}")
  set(debug_info OFF)
  foreach(flag IN LISTS flags)
    if(flag MATCHES "^-g(gdb)?0$")
      set(debug_info OFF)
    elseif(flag MATCHES "^-g(gdb)?[1-3]?$|^-gdwarf(-[0-9]+)?$")
      set(debug_info ON)
    endif()
  endforeach()
  if(debug_info)
    set(QUIMBREL_DEBUG_INFO "$<IF:$<CONFIG:${config}>,1,${QUIMBREL_DEBUG_INFO}>")
  endif()
endforeach()
