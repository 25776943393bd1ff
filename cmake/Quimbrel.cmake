# Platform selection: every platform-specific source is named *_posix.cpp or *_win32.cpp, and
# quimbrel_platform_sources() picks the right ones for the target.
if(WIN32)
  set(QUIMBREL_PLATFORM win32)
else()
  set(QUIMBREL_PLATFORM posix)
endif()

# quimbrel_platform_sources(<var> <stem>...): appends <stem>_<platform>.cpp for each stem.
function(quimbrel_platform_sources var)
  set(list ${${var}})
  foreach(stem IN LISTS ARGN)
    list(APPEND list "${stem}_${QUIMBREL_PLATFORM}.cpp")
  endforeach()
  set(${var} ${list} PARENT_SCOPE)
endfunction()

# quimbrel_platform_tests(<var> <stem>...): appends <stem>_<platform>_test.cpp for each stem, the
# test of <stem>_<platform>.cpp (or of what <stem> does on that platform alone).
function(quimbrel_platform_tests var)
  set(list ${${var}})
  foreach(stem IN LISTS ARGN)
    list(APPEND list "${stem}_${QUIMBREL_PLATFORM}_test.cpp")
  endforeach()
  set(${var} ${list} PARENT_SCOPE)
endfunction()

# Precompiled headers (g++ only: clang checks the command line's macros against the header's,
# and the targets' differ). Three sets, each built by the first library that takes it and
# reused by every other target of its kind: the code base's (QUIMBREL_PCH_HEADERS, built with
# quimbrel_base), a command line's (those and CLI11, with quimbrel_cli_support), a test's (those
# and GoogleTest and GoogleMock, with quimbrel_testing). A target reuses a set when its macros
# match the set's owner: every target links the base library (fmt's macros), a test GoogleTest.
function(quimbrel_precompiled_headers target owner)
  if(NOT QUIMBREL_PCH)
    return()
  endif()
  if(target STREQUAL owner)
    if(owner STREQUAL "quimbrel_cli_support")
      target_precompile_headers(${target} PRIVATE <CLI/CLI.hpp> ${QUIMBREL_PCH_HEADERS})
    elseif(owner STREQUAL "quimbrel_testing")
      target_precompile_headers(${target} PRIVATE <gmock/gmock.h> <gtest/gtest.h>
                                ${QUIMBREL_PCH_HEADERS})
    else()
      target_precompile_headers(${target} PRIVATE ${QUIMBREL_PCH_HEADERS})
    endif()
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# quimbrel_use_pch(<target>...) gives targets the code base's headers.
function(quimbrel_use_pch)
  foreach(target IN LISTS ARGN)
    quimbrel_precompiled_headers(${target} quimbrel_base)
  endforeach()
endfunction()

# quimbrel_use_cli_pch(<target>...) gives the targets that build a command line those headers
# and CLI11's.
function(quimbrel_use_cli_pch)
  foreach(target IN LISTS ARGN)
    quimbrel_precompiled_headers(${target} quimbrel_cli_support)
  endforeach()
endfunction()

# quimbrel_use_test_pch(<target>) gives a test target the tests' headers.
function(quimbrel_use_test_pch target)
  quimbrel_precompiled_headers(${target} quimbrel_testing)
endfunction()

# quimbrel_add_test(<name> SOURCES ... LIBS ...): one GoogleTest binary registered with CTest.
# With QUIMBREL_UNITY_TESTS its files are compiled together (up to 16 in one compiler run): the
# templates of GoogleTest's assertions are then made once per binary, not once per file. A test
# file thus keeps its helpers in an anonymous namespace under names of its own.
function(quimbrel_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main quimbrel_warnings)
  quimbrel_use_test_pch(${name})
  if(QUIMBREL_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# quimbrel_add_settings(<name> <ulvane root> <region name> [WAIT_MS <ms>]): a settings library;
# every executable links exactly one. WAIT_MS is how long attachment waits for another process
# at most (default 5000).
function(quimbrel_add_settings name root region)
  cmake_parse_arguments(S "" "WAIT_MS" "" ${ARGN})
  if(NOT S_WAIT_MS)
    set(S_WAIT_MS 5000)
  endif()
  # An object library: its definitions are always linked in, wherever it stands on the line.
  add_library(${name} OBJECT "${PROJECT_SOURCE_DIR}/base/build_settings.cpp"
                             "${PROJECT_SOURCE_DIR}/base/build_wait.cpp")
  if(WIN32)
    # Set up with the executable: standard output and error in binary mode.
    target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/base/std_streams_win32.cpp")
  endif()
  target_compile_definitions(${name} PRIVATE
    "QUIMBREL_ULVANE_ROOT=\"${root}\"" "QUIMBREL_REGION_NAME=\"${region}\""
    "QUIMBREL_REGION_WAIT_MS=${S_WAIT_MS}")
  target_include_directories(${name} PUBLIC "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>")
  target_link_libraries(${name} PRIVATE quimbrel_warnings)
endfunction()
