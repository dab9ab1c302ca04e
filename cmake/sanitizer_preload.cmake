# Programs that are not built with the sanitizers (python3, nbdkit) can load a sanitized
# shared object of ours only when the sanitizer runtimes are loaded first. Sets `out` to
# g++'s runtimes for ZEL_SANITIZE as an LD_PRELOAD list ("a.so:b.so"), to "" without
# sanitizers, and to "NOTFOUND" when the compiler has no such runtime files (clang links
# its runtimes into executables, not into shared libraries).
function(zel_sanitizer_preload out)
  set(runtimes)
  foreach(runtime asan tsan ubsan)
    if(ZEL_SANITIZE MATCHES "address" AND runtime STREQUAL asan OR
       ZEL_SANITIZE MATCHES "thread" AND runtime STREQUAL tsan OR
       ZEL_SANITIZE MATCHES "undefined" AND runtime STREQUAL ubsan)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${runtime}.so
                      OUTPUT_VARIABLE runtime_file OUTPUT_STRIP_TRAILING_WHITESPACE)
      # A compiler without the file answers the bare name.
      if(NOT IS_ABSOLUTE "${runtime_file}")
        set(${out} NOTFOUND PARENT_SCOPE)
        return()
      endif()
      list(APPEND runtimes ${runtime_file})
    endif()
  endforeach()
  string(REPLACE ";" ":" runtimes "${runtimes}")
  set(${out} "${runtimes}" PARENT_SCOPE)
endfunction()
