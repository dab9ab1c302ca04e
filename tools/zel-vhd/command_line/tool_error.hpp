// The tool's exit codes, and the error that carries one to main().
#ifndef ZEL_VHD_TOOL_ERROR_HPP
#define ZEL_VHD_TOOL_ERROR_HPP

#include <stdexcept>
#include <string>

namespace exit_code {
constexpr int done = 0;
constexpr int no_image = 1;       // the module accepted none of the files
constexpr int bad_input = 2;      // usage, file or module errors
constexpr int read_failed = 3;    // a read of the virtual disk failed
constexpr int interrupted = 130;  // stopped by a signal (128 + SIGINT, as shells report)
}  // namespace exit_code

// check's own codes, as qemu-img check has them.
namespace check_exit {
constexpr int incomplete = 1;  // the check could not complete: a read failed, not a VHD
constexpr int corrupt = 2;     // corruption found
constexpr int leaks = 3;       // leaks found, and no corruption
}  // namespace check_exit

// A failure that ends the command: main() prints the message, unless it is empty, and
// exits with the code.
class tool_error : public std::runtime_error {
 public:
  tool_error(int code, const std::string& message) : std::runtime_error(message), exit(code) {}
  int code() const { return exit; }

 private:
  int exit;
};

#endif  // ZEL_VHD_TOOL_ERROR_HPP
