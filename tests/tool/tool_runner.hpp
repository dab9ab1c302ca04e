// Runs the zel-vhd tool in a child process, as a user would from a shell, and captures
// what it says.
#ifndef ZEL_TESTS_TOOL_TOOL_RUNNER_HPP
#define ZEL_TESTS_TOOL_TOOL_RUNNER_HPP

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tool_test {

struct tool_result {
  int exit_code = -1;  // -1 when the tool did not exit normally (a signal, a time-out)
  std::string out;
  std::string err;
};

struct run_options {
  // Variables set for the child, as NAME=value; ZEL_VHD_MODULE is removed from the
  // test's own environment first, so that the default module is used unless a test
  // sets it.
  std::vector<std::string> environment;
  // Runs the tool as the user "nobody" (only possible, and only done, when the test
  // runs as root).
  bool as_nobody = false;
  // Gives the tool a terminal (a pseudo-terminal) as its standard error.
  bool stderr_terminal = false;
  // Called with the child's process id while it runs, before its output is read.
  std::function<void(pid_t)> while_running;
};

// Runs the tool with `arguments`, its standard input from /dev/null. A run that takes
// more than 60 seconds is killed and reported as a test failure: the tool must not
// hang on any input.
tool_result run_tool(const std::vector<std::string>& arguments, const run_options& options = {});

// The same for another program of the build, at path `program`.
tool_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                        const run_options& options = {});

}  // namespace tool_test

#endif  // ZEL_TESTS_TOOL_TOOL_RUNNER_HPP
