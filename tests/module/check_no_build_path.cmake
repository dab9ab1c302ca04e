# Fails when the module file MODULE holds the text SOURCE_DIR (the checkout's absolute
# path), and when it lacks the log line's relative name of its own source file, which
# would mean that the names were recorded some third way.
file(STRINGS ${MODULE} absolute REGEX "${SOURCE_DIR}")
if(absolute)
  list(GET absolute 0 first)
  message(FATAL_ERROR "${MODULE} records the source path ${SOURCE_DIR}, as in: ${first}")
endif()
file(STRINGS ${MODULE} relative REGEX "^zel/plugins/vhd/vhd\\.cpp$")
if(NOT relative)
  message(FATAL_ERROR "${MODULE} does not name zel/plugins/vhd/vhd.cpp as its source file")
endif()
