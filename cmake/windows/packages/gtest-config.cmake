# GoogleTest for the Windows build: Debian's sources (/usr/src/googletest), built with the cross
# compiler as part of this build. Defines GTest::gtest, GTest::gtest_main, GTest::gmock and
# GTest::gmock_main. MinGW has no POSIX regular expressions, so GoogleTest reads death-test
# patterns and MatchesRegex in its own simple syntax here (no brackets, groups or alternation);
# a test that needs more matches with std::regex, the same on every platform.
if(NOT TARGET GTest::gtest)
  if(NOT EXISTS "/usr/src/googletest/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest's sources are missing (/usr/src/googletest); see scripts/lib/packages.sh")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
endif()
