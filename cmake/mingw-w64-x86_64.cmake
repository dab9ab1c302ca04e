# The 64-bit Windows (x64) build of the module; see mingw-w64.cmake.
set(ZEL_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
