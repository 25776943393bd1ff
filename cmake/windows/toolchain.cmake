# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (the posix thread model, which
# std::thread needs), tests run under Wine.
#
#   cmake --preset windows        (build folder build/windows)
#
# The libraries come from cmake/windows/packages: fmt, spdlog, Boost, CLI11 and nlohmann-json
# header-only from the host's Debian headers, each exposed through an include folder of its own,
# and GoogleTest built from Debian's sources with the cross compiler. The executables are linked
# statically, so that they run without MinGW's DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUIMBREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUIMBREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUIMBREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUIMBREL_MINGW_TRIPLE}-windres)

# Libraries and headers only from the MinGW sysroot; programs (Wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QUIMBREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The packages the project asks for, as the Windows build provides them.
foreach(package fmt spdlog Boost CLI11 nlohmann_json GTest)
  set(${package}_DIR "${CMAKE_CURRENT_LIST_DIR}/packages" CACHE PATH "" FORCE)
endforeach()
set(Boost_NO_SYSTEM_PATHS ON CACHE BOOL "" FORCE)

# libgcc, libstdc++ and winpthread linked in. In C++23 std::type_info::operator== is inline, but
# MinGW's static libstdc++ (GCC 12) defines it once more in tinfo.o; the linker is told to take
# the first of the identical definitions instead of failing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
# DWARF 4 is the version Wine's dbghelp reads: source positions in fatal error reports.
set(CMAKE_C_FLAGS_DEBUG_INIT "-g -gdwarf-4")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-g -gdwarf-4")
set(CMAKE_C_FLAGS_RELWITHDEBINFO_INIT "-O2 -g -gdwarf-4 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-O2 -g -gdwarf-4 -DNDEBUG")

# Test executables (and the test discovery after each link) run under Wine, in a prefix of the
# build folder's own, without Wine's debug chatter. scripts/test-windows initialises the prefix
# once (wineboot -i) before anything runs in it.
find_program(QUIMBREL_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CACHE)
if(QUIMBREL_WINE64)
  if(NOT DEFINED QUIMBREL_WINEPREFIX)
    set(QUIMBREL_WINEPREFIX "${CMAKE_BINARY_DIR}/wine")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env "WINEPREFIX=${QUIMBREL_WINEPREFIX}" WINEDEBUG=-all "${QUIMBREL_WINE64}")
endif()
