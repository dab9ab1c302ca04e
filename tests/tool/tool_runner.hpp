// Runs the zel-vhd tool in a child process, as a user would from a shell, and captures
// what it says.
#ifndef ZEL_TESTS_TOOL_TOOL_RUNNER_HPP
#define ZEL_TESTS_TOOL_TOOL_RUNNER_HPP

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tool_test {

struct tool_result {
  int exit_code = -1;  // -1 when the tool did not exit normally (a signal, a time-out)
  int signal = 0;      // the signal that ended the tool, or 0
  std::string out;
  std::string err;
};

// A limit set in the tool's process (setrlimit) before it starts.
struct resource_limit {
  int resource;  // RLIMIT_...
  rlim_t soft;
  rlim_t hard;
};

struct run_options {
  // Variables set for the child, as NAME=value; ZEL_VHD_MODULE is removed from the
  // test's own environment first, so that the default module is used unless a test
  // sets it.
  std::vector<std::string> environment;
  // Runs the tool as the user "nobody" (only possible, and only done, when the test
  // runs as root). run_tool() then runs a copy of the tool and of the module in a
  // directory of their own under /tmp, which that user can reach wherever the build is
  // (a checkout in /root is not), and names the module in ZEL_VHD_MODULE unless the
  // test sets it.
  bool as_nobody = false;
  // When not empty: the child's working directory.
  std::string directory;
  // Gives the tool a terminal (a pseudo-terminal) as its standard error, or as its
  // standard output; what it writes there is read as from a pipe (a terminal turns each
  // "\n" into "\r\n").
  bool stderr_terminal = false;
  bool stdout_terminal = false;
  // Called with the child's process id while it runs, before its output is read.
  std::function<void(pid_t)> while_running;
  // Limits for the tool's process; a limit that cannot be set fails the run (exit 126).
  std::vector<resource_limit> limits;
  // When not empty: standard output goes to this file (made or emptied), not to `out`.
  std::string stdout_file;
};

// Runs the tool with `arguments`, its standard input from /dev/null, with the signals
// that a shell leaves to a command (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT) at
// their defaults and none blocked, whatever the test's own are. A run that takes
// more than 60 seconds is killed and reported as a test failure: the tool must not
// hang on any input.
tool_result run_tool(const std::vector<std::string>& arguments, const run_options& options = {});

// A command line or environment as exec() takes it: pointers to the texts, which must
// outlive it and stay unchanged, followed by a null pointer.
std::vector<char*> pointers(std::vector<std::string>& texts);

// Waits, up to 30 s, until the running tool `tool` has a file open that has no name
// (made with O_TMPFILE) in `directory`; answers whether it has.
bool wait_for_unnamed_file(pid_t tool, const std::string& directory);

// The same for another program: one of the build, at path `program`, or one found by
// that name on PATH or in /usr/sbin or /sbin (test_support::program()).
tool_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                        const run_options& options = {});

// Runs every command (a program, then its arguments) on a thread of its own, all started
// together, and answers their results in the same order once all have ended.
std::vector<tool_result> run_programs_at_once(
    const std::vector<std::vector<std::string>>& commands);

}  // namespace tool_test

#endif  // ZEL_TESTS_TOOL_TOOL_RUNNER_HPP
