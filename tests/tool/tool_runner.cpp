/*
 * Starts a program with fork and exec, collects its two output streams until both end, then reaps
 * it and turns its wait status into a tool_result. run_tool() only chooses which copy of the tool
 * and module to use and hands over to run_program(), which prepares everything in the parent, lets
 * become_tool() set up the child and reads through drain(). run_programs_at_once() calls
 * run_program() from several threads, so what a run needs is local to it. Trouble in the parent is
 * reported as a test failure, while trouble in the child before exec shows only as exit code 126,
 * or 127 when exec itself fails.
 */
#include "tool_runner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "program_path.hpp"
#include "scratch_dir.hpp"

extern char** environ;

namespace tool_test {

namespace {

constexpr auto time_limit = std::chrono::seconds(60);
constexpr uid_t nobody = 65534;

// The tool and the module where the user "nobody" can reach them. Made on first use,
// removed when the test program ends.
struct copies_for_nobody {
  // Must stay the first member: the initializers of `tool` and `module` call copy(), which asks it
  // for the target path. Being first, it is also destroyed last.
  const scratch_dir directory{"/tmp"};
  const std::string tool = copy(ZEL_VHD_TOOL, "zel-vhd");
  const std::string module = copy(ZEL_VHD_MODULE_FILE, "zel_vhd.so");

  std::string copy(const std::string& from, const std::string& name) const {
    const std::string to = directory.path(name);
    std::error_code failed;
    std::filesystem::copy_file(from, to, failed);
    if (!failed) {
      std::filesystem::permissions(to, std::filesystem::perms(0755), failed);
    }
    if (failed) ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << failed.message();
    return to;
  }
};

const copies_for_nobody& reachable_copies() {
  // A function-local static is initialized once even if threads race here, and its destructor runs
  // at normal exit.
  static const copies_for_nobody copies;
  return copies;
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // 15 is the length of "ZEL_VHD_MODULE=" with its equals sign, so a longer name that merely
    // begins the same way is kept.
    if (std::strncmp(*variable, "ZEL_VHD_MODULE=", 15) != 0) variables.emplace_back(*variable);
  }
  variables.insert(variables.end(), extra.begin(), extra.end());
  return variables;
}

// In the child: only async-signal-safe calls until exec.
[[noreturn]] void become_tool(int out, int err, bool as_nobody, const char* directory,
                              const std::vector<resource_limit>& limits, const char* file,
                              char** argv, char** envp) {
  const int input = ::open("/dev/null", O_RDONLY);
  // dup2() leaves close-on-exec off on the new descriptors, so 0, 1 and 2 survive exec while the
  // pipe ends they were copied from close.
  if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
  // A test run in the background of a shell ignores SIGINT, which the tool would inherit.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(signal, SIG_DFL);
  // The signal mask is inherited through fork and exec, just as ignored signals are, so a signal
  // blocked in the test would never reach the tool.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (directory != nullptr && ::chdir(directory) != 0) ::_exit(126);
  // Done before the user changes, since raising a hard limit needs root's privilege.
  for (const resource_limit& limit : limits) {
    const rlimit value{limit.soft, limit.hard};
    if (::setrlimit(limit.resource, &value) != 0) ::_exit(126);
  }
  // The order matters: after setuid() the process no longer has the right to change its groups, so
  // supplementary groups go first, then the group, then the user.
  if (as_nobody &&
      (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
    ::_exit(126);
  }
  ::execvpe(file, argv, envp);
  ::_exit(127);
}

// Reads both pipes until the child closes them or the time is up.
bool drain(int out, int err, tool_result& result) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  pollfd fds[] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    // Worked out anew on each round, so that a child that keeps writing little by little cannot
    // extend the total time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    for (int index = 0; index < 2; ++index) {
      // Any event leads to a read, a hang-up included: data left in the pipe is delivered first,
      // and only then does read() answer 0.
      if (fds[index].fd < 0 || fds[index].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[index].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[index]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {  // a terminal's end answers EIO
        // poll() skips a negative descriptor and sets its revents to 0, so the finished stream is
        // left out while the other is still read.
        fds[index].fd = -1;
        --open_pipes;
      }
    }
  }
  return true;
}

}  // namespace

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

tool_result run_tool(const std::vector<std::string>& arguments, const run_options& options) {
  // Without root the user cannot be changed, so the request is dropped here and again in
  // run_program(), and the tool runs from its build path as the current user.
  if (!options.as_nobody || ::geteuid() != 0) return run_program(ZEL_VHD_TOOL, arguments, options);
  const copies_for_nobody& copies = reachable_copies();
  run_options with_copies = options;
  const bool module_named = std::any_of(
      options.environment.begin(), options.environment.end(),
      [](const std::string& variable) { return variable.rfind("ZEL_VHD_MODULE=", 0) == 0; });
  if (!module_named) with_copies.environment.push_back("ZEL_VHD_MODULE=" + copies.module);
  return run_program(copies.tool, arguments, with_copies);
}

tool_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                        const run_options& options) {
  // The texts and pointer arrays are built before fork(), because the child of a process with
  // several threads must not allocate: another thread may have held the allocator's lock at the
  // fork. `argv` and `envp` point into these vectors, which must not change from here on.
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = child_environment(options.environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  const std::string file = test_support::program(program);  // argv[0] stays as given

  // [0] is the test's end, [1] the child's.
  int out[2], err[2];
  const auto pipe_or_terminal = [](int ends[2], bool terminal) {
    // Close-on-exec keeps the ends out of programs started by other threads; one that held a write
    // end would delay the end of file that drain() waits for.
    if (!terminal) return ::pipe2(ends, O_CLOEXEC) == 0;
    if (::openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr) != 0) return false;
    for (int end = 0; end < 2; ++end) ::fcntl(ends[end], F_SETFD, FD_CLOEXEC);
    return true;
  };
  const bool made = pipe_or_terminal(out, options.stdout_terminal) &&
                    pipe_or_terminal(err, options.stderr_terminal);
  if (!made) {
    ADD_FAILURE() << "pipe or terminal: " << std::strerror(errno);
    return {};
  }
  // Opened by the parent, with the test's own rights, so the file may lie where the user "nobody"
  // could not create it. The pipe for `out` still exists then, and drain() sees it end with
  // nothing in it.
  const int stdout_file =
      options.stdout_file.empty()
          ? -1
          : ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!options.stdout_file.empty() && stdout_file < 0) {
    ADD_FAILURE() << "cannot make " << options.stdout_file << ": " << std::strerror(errno);
  }
  const bool as_nobody = options.as_nobody && ::geteuid() == 0;
  const pid_t child = ::fork();
  if (child == 0) {
    become_tool(stdout_file >= 0 ? stdout_file : out[1], err[1], as_nobody,
                options.directory.empty() ? nullptr : options.directory.c_str(), options.limits,
                file.c_str(), argv.data(), envp.data());
  }
  // The parent must give up its copies of the child's ends, or the reads would not report the end
  // of the output after the child has gone.
  if (stdout_file >= 0) ::close(stdout_file);
  ::close(out[1]);
  ::close(err[1]);
  tool_result result;
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
  } else {
    // Nobody reads the pipes during this call, so a child that fills one blocks until the callback
    // returns. The time limit starts only afterwards, in drain().
    if (options.while_running) options.while_running(child);
    if (!drain(out[0], err[0], result)) {
      ADD_FAILURE() << program << " ran for more than " << time_limit.count() << " s; killed";
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // At most one of the two applies: a child killed for its time keeps exit_code at -1 and gets
    // signal SIGKILL.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  ::close(out[0]);
  ::close(err[0]);
  return result;
}

bool wait_for_unnamed_file(pid_t tool, const std::string& directory) {
  // /proc shows such a file as "DIRECTORY/#INODE (deleted)".
  const std::string start = directory + "/#";
  const std::string end = " (deleted)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string descriptors = "/proc/" + std::to_string(tool) + "/fd";
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    // A descriptor may close between the listing and the reading of its link; the error then
    // leaves an empty target, which does not match, and the next round looks again.
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, ignored)) {
      const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
      // The size test demands at least one character between the two parts and keeps the
      // subtraction below from wrapping around.
      if (target.size() > start.size() + end.size() && target.rfind(start, 0) == 0 &&
          target.compare(target.size() - end.size(), end.size(), end) == 0) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<tool_result> run_programs_at_once(
    const std::vector<std::vector<std::string>>& commands) {
  // Sized in advance so that each thread writes an element of its own: no lock is needed, and the
  // vector does not move while they run.
  std::vector<tool_result> results(commands.size());
  std::vector<std::thread> threads;
  for (std::size_t command = 0; command < commands.size(); ++command) {
    // `command` is captured by value since the loop goes on changing it; the references stay valid
    // because all threads are joined before the return.
    threads.emplace_back([&, command] {
      const std::vector<std::string>& line = commands[command];
      // Each command needs at least the program's name, as front() on an empty vector is
      // undefined.
      results[command] = run_program(line.front(), {line.begin() + 1, line.end()});
    });
  }
  for (std::thread& thread : threads) thread.join();
  return results;
}

}  // namespace tool_test
