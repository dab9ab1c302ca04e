/*
 * Presents a disk image as a file whose reads fail where or when a test wants. nbdkit serves the
 * image through an error-making filter on a Unix socket in a private work directory, and nbdfuse
 * mounts that socket as a file. Both constructors end in start(), which brings up nbdkit before
 * nbdfuse and waits for each one's process id file. The members record what has been set up so
 * far, so stop() can undo a complete or a half-finished start, the mount before the server. A
 * failed start saves the programs' log, cleans up and throws.
 */
#include "faulty_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "program_path.hpp"

// POSIX leaves it to the program to declare this; the children inherit the test's environment
// through it.
extern char** environ;

namespace test_support {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto start_limit = std::chrono::seconds(30);
constexpr auto stop_limit = std::chrono::seconds(10);
// Neither waiting loop can block in the kernel with a time limit, so both ask again at this
// interval.
constexpr auto poll_interval = std::chrono::milliseconds(10);

// Starts `arguments` with standard input from /dev/null and both outputs appended to
// `log`; answers its process id, or -1.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& log) {
  std::vector<char*> argv;
  // posix_spawn wants pointers to non-const characters. They point into the strings of
  // `arguments`, which outlive the call.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The child carries these out in order: output 1 must be open on the log before 2 is made a copy
  // of it. O_APPEND lets several programs write to one log without overwriting each other.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = -1;
  // posix_spawn returns the error number itself, so its result is tested and not errno.
  const int failed = ::posix_spawn(&child, program(arguments.front()).c_str(), &actions, nullptr,
                                   argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? child : -1;
}

// Waits up to `limit` for `child` to end; answers its wait status, or -1 when it still
// runs.
int wait_for_end(pid_t child, clock::duration limit) {
  const auto deadline = clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    // A child that can no longer be waited for counts as ended, with status 0; an interrupted call
    // is simply repeated. The status is the raw one, so callers need WIFEXITED and WEXITSTATUS to
    // read it.
    if (ended == child || (ended < 0 && errno != EINTR)) return ended == child ? status : 0;
    if (clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(poll_interval);
  }
}

// Runs `arguments` to its end; answers whether it exited with 0.
bool run(const std::vector<std::string>& arguments, const std::string& log) {
  // Gives the program 10 s, then kills it and waits again so that no zombie stays behind. A killed
  // program did not exit by itself, so the answer is false.
  const pid_t child = spawn(arguments, log);
  if (child < 0) return false;
  int status = wait_for_end(child, stop_limit);
  if (status == -1) {
    ::kill(child, SIGKILL);
    status = wait_for_end(child, stop_limit);
  }
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until `child` has written its process id file (it is then serving); throws
// when the child ends first (and then sets `child` to -1) or takes too long.
void wait_for_pid_file(pid_t& child, const std::string& pid_file, const char* program) {
  const auto deadline = clock::now() + start_limit;
  for (;;) {
    struct stat status {};
    // The file can exist for a moment before anything is written to it, so its size counts, not
    // its presence.
    if (::stat(pid_file.c_str(), &status) == 0 && status.st_size > 0) return;
    int exit_status = 0;
    if (::waitpid(child, &exit_status, WNOHANG) == child) {
      // waitpid has just released this process id and the system may give it to another process;
      // -1 keeps stop() from signalling it. After a timeout the id stays set, because stop() must
      // still end the child.
      child = -1;
      throw std::runtime_error(std::string(program) + " ended before it was ready");
    }
    if (clock::now() >= deadline) {
      throw std::runtime_error(std::string(program) + " was not ready within " +
                               std::to_string(start_limit.count()) + " s");
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

// A GNU ddrescue map file: finished ('+') ranges around one bad ('-') range.
std::string map_file_text(std::uint64_t size, std::uint64_t bad_start, std::uint64_t bad_end) {
  // For size 0x1000 with a bad range from 0x200 to 0x400 the ranges are "0 0x200 +", "0x200 0x200
  // -" and "0x400 0xc00 +": start, length, status.
  std::ostringstream text;
  text << std::hex << std::showbase << "# Rescue Logfile\n# current_pos  current_status\n0x0 +\n"
       << "#      pos        size  status\n";
  const auto range = [&](std::uint64_t start, std::uint64_t end, char status) {
    // Empty ranges get no line, as when the bad range begins at 0 or reaches the end of the image.
    if (start < end) text << start << ' ' << end - start << ' ' << status << '\n';
  };
  range(0, bad_start, '+');
  range(bad_start, bad_end, '-');
  range(bad_end, size, '+');
  return text.str();
}

// The size of the file at `path`; throws when it cannot be learnt.
std::uint64_t size_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw std::runtime_error("cannot stat the image " + path + ": " + std::strerror(errno));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

std::string faulty_file_unavailable() {
  // A static local, so the checks run once per process and later calls return the same answer.
  // They go from cheap to costly, and nbdkit is known to be installed before it is run.
  static const std::string reason = []() -> std::string {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      return std::string("faulty files need FUSE, and /dev/fuse is not usable: ") +
             std::strerror(errno);
    }
    for (const char* program : {"nbdfuse", "fusermount3", "nbdkit"}) {
      if (find_program(program).empty()) {
        return std::string("faulty files need ") + program + ", which is not installed";
      }
    }
    // --dump-plugin makes nbdkit load the plugin and filters, print details and exit without
    // serving, so run() sees whether they load.
    if (!run({"nbdkit", "--filter=ddrescue", "--filter=error", "file", "--dump-plugin"},
             "/dev/null")) {
      return "faulty files need nbdkit's file plugin and its ddrescue and error filters, which "
             "do not load";
    }
    return "";
  }();
  return reason;
}

faulty_file::faulty_file(const std::string& image, const std::string& directory_path,
                         const std::string& name, std::uint64_t bad_start, std::uint64_t bad_length)
    : directory(directory_path), file(directory_path + "/" + name) {
  // A constructor that throws gets no destructor call, so fail_start() has to clean up whatever
  // was already started.
  try {
    start_with_map(image, bad_start, bad_length);
  } catch (const std::runtime_error& error) {
    fail_start(error);
  }
}

faulty_file::faulty_file(const std::string& image, const std::string& directory_path,
                         const std::string& name, const error_while& errors)
    : directory(directory_path), file(directory_path + "/" + name) {
  try {
    make_work_directory();
    // The filter fails every read while the trigger file exists and none while it does not, so a
    // test can switch the errors on and off under an open file.
    start(image, "error",
          {"error-pread=" + errors.error, "error-pread-rate=100%",
           "error-pread-file=" + std::filesystem::absolute(errors.trigger).string()});
  } catch (const std::runtime_error& error) {
    fail_start(error);
  }
}

void faulty_file::fail_start(const std::runtime_error& error) {
  // The log lies in the work directory, which stop() deletes, so it is read first.
  const std::string log = programs_log();
  stop();
  throw std::runtime_error("faulty file " + file + ": " + error.what() +
                           (log.empty() ? "" : "; the programs said:\n" + log));
}

faulty_file::~faulty_file() { stop(); }

void faulty_file::make_work_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/faulty-file-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name. `work` is set only
  // on success; while it is empty, stop() has no directory to delete.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  work = pattern;
}

void faulty_file::start_with_map(const std::string& image, std::uint64_t bad_start,
                                 std::uint64_t bad_length) {
  const std::uint64_t size = size_of(image);
  // Cuts the range off at the end of the image: for size 1000, start 900 and length 500, the 100
  // bytes left win and the end is 1000. Limiting the length before adding also keeps a huge one
  // from overflowing.
  const std::uint64_t bad_end = bad_start + std::min(bad_length, size - std::min(bad_start, size));
  make_work_directory();
  std::ofstream(work + "/map") << map_file_text(size, std::min(bad_start, size), bad_end);
  start(image, "ddrescue", {"ddrescue-mapfile=" + work + "/map"});
}

// Needs the work directory, and for the ddrescue filter its map file, to exist already.
void faulty_file::start(const std::string& image, const std::string& filter,
                        const std::vector<std::string>& parameters) {
  const std::uint64_t size = size_of(image);
  if (::mkdir(directory.c_str(), 0755) == 0) {
    // Set only when this object created the directory; one that was there before is used but not
    // removed.
    made_directory = true;
  } else if (errno != EEXIST) {
    throw std::runtime_error("mkdir " + directory + ": " + std::strerror(errno));
  }

  const std::string log = work + "/log";
  // --foreground keeps the spawned process itself as the server, so its id stays good for waiting
  // and signals, and --exit-with-parent ends it if the test process dies. The filter's parameters
  // follow the plugin's as further key=value words.
  std::vector<std::string> command{"nbdkit",
                                   "--foreground",
                                   "--exit-with-parent",
                                   "--readonly",
                                   "--unix",
                                   work + "/socket",
                                   "--pidfile",
                                   work + "/nbdkit.pid",
                                   "--filter=" + filter,
                                   "file",
                                   "file=" + std::filesystem::absolute(image).string()};
  command.insert(command.end(), parameters.begin(), parameters.end());
  nbdkit = spawn(command, log);
  if (nbdkit < 0) throw std::runtime_error("cannot start nbdkit");
  wait_for_pid_file(nbdkit, work + "/nbdkit.pid", "nbdkit");

  std::vector<std::string> fuse_command{"nbdfuse", "--readonly", "--pidfile",
                                        work + "/nbdfuse.pid"};
  // Only root may let other users into a FUSE mount without /etc/fuse.conf's consent.
  if (::geteuid() == 0) fuse_command.insert(fuse_command.end(), {"-o", "allow_other"});
  // nbdfuse mounts over the directory part of `file` and shows the single file under its last
  // part, reading from nbdkit's socket.
  fuse_command.insert(fuse_command.end(), {file, "--unix", work + "/socket"});
  nbdfuse = spawn(fuse_command, log);
  if (nbdfuse < 0) throw std::runtime_error("cannot start nbdfuse");
  // Kept apart from the process id, which becomes -1 if nbdfuse ends early: a mount may be left
  // even then, and stop() must still try to remove it.
  started_nbdfuse = true;
  wait_for_pid_file(nbdfuse, work + "/nbdfuse.pid", "nbdfuse");

  struct stat file_status {};
  // Looks through the mount itself, so a start counts as done only when the file is visible with
  // the image's full size.
  if (::stat(file.c_str(), &file_status) != 0 ||
      static_cast<std::uint64_t>(file_status.st_size) != size) {
    throw std::runtime_error("the mounted file is missing or not of the image's size");
  }
}

// Unmounts first, while nbdkit can still answer reads, then ends nbdkit, then deletes the files.
// Each part resets its member, so a second call does nothing.
void faulty_file::stop() noexcept {
  if (started_nbdfuse) {
    const std::string log = work + "/log";
    // The mount may still be busy for a moment after a reader closed it. An nbdfuse
    // that already ended may have left a dead mount, which one try removes.
    bool unmounted = false;
    // Up to 50 tries with 100 ms between them, about 5 s besides the time the commands take.
    for (int attempt = 0; attempt < 50 && !unmounted; ++attempt) {
      unmounted = run({"fusermount3", "-u", "-q", directory}, log);
      if (!unmounted && nbdfuse < 0) break;
      if (!unmounted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // -z detaches the mount at once even if a reader still holds it. nbdfuse ends when its mount
    // goes, which the wait below relies on.
    if (!unmounted && nbdfuse > 0) run({"fusermount3", "-u", "-z", "-q", directory}, log);
    if (nbdfuse > 0 && wait_for_end(nbdfuse, stop_limit) == -1) {
      ::kill(nbdfuse, SIGKILL);
      wait_for_end(nbdfuse, stop_limit);
      // Killing nbdfuse can leave a dead mount behind, which would keep the directory from being
      // removed.
      run({"fusermount3", "-u", "-z", "-q", directory}, log);
    }
    nbdfuse = -1;
    started_nbdfuse = false;
  }
  if (nbdkit > 0) {
    ::kill(nbdkit, SIGTERM);
    if (wait_for_end(nbdkit, stop_limit) == -1) {
      ::kill(nbdkit, SIGKILL);
      wait_for_end(nbdkit, stop_limit);
    }
    nbdkit = -1;
  }
  std::error_code ignored;
  // The form with an error code reports failure without throwing, as a noexcept function needs.
  if (!work.empty()) std::filesystem::remove_all(work, ignored);
  work.clear();
  // rmdir works only on an empty directory that is not a mount point, so it has to follow the
  // unmounting and cannot delete files that others put there.
  if (made_directory) ::rmdir(directory.c_str());
  made_directory = false;
}

std::string faulty_file::programs_log() const {
  // Before the work directory is made there is no log; one that cannot be opened reads as empty
  // text.
  if (work.empty()) return "";
  std::ifstream in(work + "/log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace test_support
