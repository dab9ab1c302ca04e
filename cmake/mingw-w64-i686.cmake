# The 32-bit Windows (x86) build of the module, where open() is stdcall; see mingw-w64.cmake.
set(ZEL_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
