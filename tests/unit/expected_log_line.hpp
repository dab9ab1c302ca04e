// The whole line that the module writes to the host's log sink for a failure caught at
// one of its three boundary handlers. The file part is the handler's source file as
// the build records it: its path from the source root, wherever the checkout lies; the
// line is that of the handler. Hosts see this text, so a handler that moves, or a file that is
// built under another name, must make the tests that use these lines fail.
#ifndef ZEL_TESTS_UNIT_EXPECTED_LOG_LINE_HPP
#define ZEL_TESTS_UNIT_EXPECTED_LOG_LINE_HPP

#include <string>

namespace test {

inline std::string log_line(const char* source, unsigned line, const std::string& message) {
  return std::string("Exception in zel/plugins/vhd/") + source + "(" + std::to_string(line) +
         "): " + message + "\n";
}

// A failure caught by open().
inline std::string open_log_line(const std::string& message) {
  return log_line("vhd.cpp", 34, message);
}

// A failure caught by the image enumerator's next().
inline std::string next_log_line(const std::string& message) {
  return log_line("item_enum_impl.cpp", 55, message);
}

// A failure caught by the disk item's streams().
inline std::string streams_log_line(const std::string& message) {
  return log_line("item_impl.cpp", 52, message);
}

}  // namespace test

#endif  // ZEL_TESTS_UNIT_EXPECTED_LOG_LINE_HPP
