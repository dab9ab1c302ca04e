// The text that zel-vhd info prints, as the tests expect it.
#ifndef ZEL_TESTS_TOOL_INFO_TEXT_HPP
#define ZEL_TESTS_TOOL_INFO_TEXT_HPP

#include <string>

namespace tool_test {

// The lines of disk `number` from `origin` that holds no partition table, whose size
// line reads `size` ("1048576 bytes (1.0 MiB)") and whose native unit is 512 bytes.
inline std::string plain_disk_lines(int number, const std::string& origin,
                                    const std::string& size) {
  return "  disk " + std::to_string(number) + ": " + origin + "\n    size: " + size +
         "\n    native unit: 512 bytes\n    partition table: none\n";
}

}  // namespace tool_test

#endif  // ZEL_TESTS_TOOL_INFO_TEXT_HPP
