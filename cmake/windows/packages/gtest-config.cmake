# GoogleTest for the Windows build: Debian's sources (/usr/src/googletest), built with the cross
# compiler as part of this build. Defines GTest::gtest, GTest::gtest_main, GTest::gmock and
# GTest::gmock_main.
#
# MinGW has no POSIX regular expressions, and GoogleTest would fall back to its own simple ones,
# which know no bracket expressions: posix-regex/ supplies them, so that death tests and
# MatchesRegex read the tests' patterns as on Linux.
if(NOT TARGET GTest::gtest)
  if(NOT EXISTS "/usr/src/googletest/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest's sources are missing (/usr/src/googletest); see scripts/lib/packages.sh")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

  add_library(quimbrel_posix_regex STATIC "${CMAKE_CURRENT_LIST_DIR}/posix-regex/regex.cpp")
  target_include_directories(quimbrel_posix_regex SYSTEM PUBLIC
                             "${CMAKE_CURRENT_LIST_DIR}/posix-regex")
  target_compile_definitions(gtest PUBLIC GTEST_HAS_POSIX_RE=1)
  target_link_libraries(gtest PUBLIC quimbrel_posix_regex)
endif()
