#include "mount/background_server.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_line/tool_error.hpp"
#include "mount/server_log.hpp"

namespace {

// In the parent: the child writes one byte once it serves; the pipe closes without
// one when it ended first, and then its exit status is the command's.
[[noreturn]] void wait_for_the_server(pid_t child, int word) {
  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(word, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) ::_exit(exit_code::done);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "zel-vhd: the mount's server ended by signal %d (%s) before serving\n",
                 WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  }
  ::_exit(exit_code::bad_input);
}

}  // namespace

background_server::background_server() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    const int cause = errno;
    throw tool_error(
        exit_code::bad_input,
        std::string("cannot serve the mount in the background: ") + std::strerror(cause));
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    const int cause = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    throw tool_error(
        exit_code::bad_input,
        std::string("cannot serve the mount in the background: ") + std::strerror(cause));
  }
  if (child > 0) {
    ::close(ends[1]);
    wait_for_the_server(child, ends[0]);
  }
  ::close(ends[0]);
  word = ends[1];
}

background_server::~background_server() {
  if (word >= 0) ::close(word);
}

void background_server::serving() noexcept {
  if (word < 0) return;
  // Out of the terminal's session, so that its hang-up does not reach the server, and
  // out of the directory it was started in, which it would keep busy. Only now: until
  // it serves, a Ctrl-C reaches it with the command that waits, and the relative names
  // of the images it opened meant what they mean to the user.
  ::setsid();
  if (::chdir("/") != 0) {
    // "/" is always there; a failure leaves the server where it was, which still works.
  }
  log_to_system_log();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  const char ready = 0;
  while (::write(word, &ready, 1) < 0 && errno == EINTR) {
  }
  ::close(word);
  word = -1;
}
