# Fails unless the module's dynamic symbol table defines exactly the four entry points.
# Run as: cmake -DNM=<nm> -DMODULE=<zel_vhd.so> -P check_exports.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}"
  OUTPUT_VARIABLE table ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}: ${errors}")
endif()

# Each line is "address type name"; keep the names.
string(REGEX MATCHALL "[^\n]+" entries "${table}")
set(names "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^.* " "" name "${entry}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)

if(NOT names STREQUAL "id;load;open;unload")
  message(FATAL_ERROR "${MODULE} exports [${names}], not exactly [id;load;open;unload]")
endif()
message(STATUS "exports: ${names}")
