# Cross-compiles the module for Windows with Debian's mingw-w64 compilers. Included by
# mingw-w64-x86_64.cmake and mingw-w64-i686.cmake, which set ZEL_MINGW_ARCH. Only the
# module builds for Windows (the rest of the project is POSIX), e.g.:
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64-x86_64.cmake
#   cmake --build build/windows --target zel_vhd
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZEL_MINGW_ARCH})
set(zel_mingw_triplet ${ZEL_MINGW_ARCH}-w64-mingw32)
set(CMAKE_CXX_COMPILER ${zel_mingw_triplet}-g++)
set(CMAKE_RC_COMPILER ${zel_mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${zel_mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The module uses Boost header-only (Format, SmartPtr), so Debian's own Boost headers serve
# any target. Only the boost/ directory is shown to the compiler: all of /usr/include would
# put glibc's headers ahead of mingw-w64's.
if(NOT CMAKE_IN_TRY_COMPILE)
  set(zel_boost_headers ${CMAKE_BINARY_DIR}/debian-boost)
  if(NOT EXISTS ${zel_boost_headers}/boost)
    file(MAKE_DIRECTORY ${zel_boost_headers})
    file(CREATE_LINK /usr/include/boost ${zel_boost_headers}/boost SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR ${zel_boost_headers} CACHE PATH "Boost headers for the Windows build")
  set(Boost_NO_BOOST_CMAKE ON)
endif()
