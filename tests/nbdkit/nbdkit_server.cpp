/*
 * Starts nbdkit around the tests, either for one `--run` script or as a child process that lives
 * as long as an object. Both ways build the command line in the same order and add the same
 * preload variables. In the long-lived case the process id file is the sign that nbdkit serves,
 * the log file explains a failed start, and `child` decides whether there is anything left to
 * stop. Problems along the way are recorded as test failures and not thrown.
 */
#include "nbdkit_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace nbd_test {

namespace {

using namespace std::chrono_literals;

// A file that exists but is still empty does not count, so a process id file that was created and
// not yet written is not taken for a ready server.
bool file_has_contents(const std::string& path) { return !tool_test::read_file(path).empty(); }

}  // namespace

unsigned free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  unsigned port = 0;
  // `sin_port` is still 0 from the initialisation; getsockname then overwrites `address` with the
  // port the kernel chose, in network byte order. If a call fails, `port` stays 0.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

std::string plugin_path() { return NBDKIT_ZELVHD_PLUGIN; }

std::vector<std::string> nbdkit_environment() {
  const std::string preload = ZEL_NBDKIT_PRELOAD;
  if (preload.empty()) return {};
  // nbdkit's own allocations are not ours to check for leaks.
  return {"LD_PRELOAD=" + preload, "ASAN_OPTIONS=detect_leaks=0"};
}

tool_test::tool_result run_with_nbdkit(const std::vector<std::string>& nbdkit_options,
                                       const std::vector<std::string>& arguments,
                                       const std::string& script,
                                       const tool_test::run_options& how) {
  // A socket in a directory of the test's rather than `-U -`: nbdkit makes a directory
  // in /tmp for the socket of `-U -` and leaves it behind when it fails to start.
  const tool_test::scratch_dir place;
  // nbdkit's own options go before the plugin, and what follows the plugin is parameters for it
  // and the filters. The script is a single argument, so it needs no quoting here.
  std::vector<std::string> command{"-U", place.path("nbdkit.sock")};
  command.insert(command.end(), nbdkit_options.begin(), nbdkit_options.end());
  command.push_back(plugin_path());
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.insert(command.end(), {"--run", script});
  // `how` is const, so the variables are added to a copy, after those the caller set.
  tool_test::run_options with_environment = how;
  const std::vector<std::string> variables = nbdkit_environment();
  with_environment.environment.insert(with_environment.environment.end(), variables.begin(),
                                      variables.end());
  return tool_test::run_program("nbdkit", command, with_environment);
}

std::vector<std::uint8_t> qemu_raw(const tool_test::scratch_dir& dir, const std::string& image) {
  const std::string out = dir.path("qemu-img.raw");
  // The format is named so that qemu-img does not probe for it. A failed conversion is recorded
  // but does not end the function, which still returns what it read.
  const tool_test::tool_result converted =
      tool_test::run_program("qemu-img", {"convert", "-f", "vpc", "-O", "raw", image, out});
  EXPECT_EQ(converted.exit_code, 0) << converted.err;
  std::vector<std::uint8_t> bytes = tool_test::read_file(out);
  ::unlink(out.c_str());
  return bytes;
}

nbdkit_server::nbdkit_server(const tool_test::scratch_dir& dir, const setup& how,
                             const std::string& plugin)
    : socket(dir.path("nbdkit.sock")), log_file(dir.path("nbdkit.log")) {
  // A process id file left by an earlier server in the same directory would end the wait below
  // before this one serves.
  const std::string pid_file = dir.path("nbdkit.pid");
  ::unlink(pid_file.c_str());
  // With -f nbdkit does not fork into the background, so the process forked here is the server
  // itself, the one to wait for and signal.
  std::vector<std::string> arguments{"nbdkit", "-f", "-P", pid_file};
  if (how.tcp) {
    tcp_port = free_port();
    arguments.insert(arguments.end(), {"-i", "127.0.0.1", "-p", std::to_string(tcp_port)});
  } else {
    arguments.insert(arguments.end(), {"-U", socket});
  }
  arguments.insert(arguments.end(), how.options.begin(), how.options.end());
  arguments.push_back(plugin.empty() ? plugin_path() : plugin);
  arguments.insert(arguments.end(), how.arguments.begin(), how.arguments.end());
  // The argument and environment arrays are built before the fork, as allocating memory is not
  // async-signal-safe.
  std::vector<char*> argv = tool_test::pointers(arguments);
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable)
    variables.emplace_back(*variable);
  for (const std::string& variable : nbdkit_environment()) variables.push_back(variable);
  std::vector<char*> envp = tool_test::pointers(variables);

  // Both files close on exec, but dup2 does not pass that flag on, so descriptors 0, 1 and 2 stay
  // open in nbdkit.
  const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  child = ::fork();
  if (child == 0) {  // only async-signal-safe calls until exec
    if (::dup2(input, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(126);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
  ::close(input);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!file_has_contents(pid_file)) {
    int status = 0;
    // This waitpid also reaps the child, after which its id may be reused; -1 keeps the destructor
    // from signalling a stranger. `this->` is needed as the local `log` hides the method.
    if (::waitpid(child, &status, WNOHANG) == child) {
      child = -1;
      ADD_FAILURE() << "nbdkit exited before serving:\n" << this->log();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "nbdkit did not serve within 30 s:\n" << this->log();
      return;  // the destructor stops it
    }
    std::this_thread::sleep_for(10ms);
  }
}

void stop_server(pid_t child, const char* program) {
  ::kill(child, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs, so the loop ends as soon as it is
  // reaped.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << program << " did not stop on SIGTERM; killed";
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
}

nbdkit_server::~nbdkit_server() {
  if (child <= 0) return;
  stop_server(child, "nbdkit");
  ::unlink(socket.c_str());
}

std::string nbdkit_server::uri(const std::string& export_name) const {
  if (tcp_port != 0) return "nbd://127.0.0.1:" + std::to_string(tcp_port) + "/" + export_name;
  return "nbd+unix:///" + export_name + "?socket=" + socket;
}

std::string nbdkit_server::log() const {
  const std::vector<std::uint8_t> bytes = tool_test::read_file(log_file);
  return {bytes.begin(), bytes.end()};
}

tool_test::tool_result ask_for_export(const nbdkit_server& server, const std::string& name) {
  // The name goes by itself: in a URI, libnbd would take it as a path to decode.
  const char* script =
      "import nbd, sys, urllib.parse\n"
      "socket = urllib.parse.parse_qs(urllib.parse.urlparse(sys.argv[1]).query)['socket'][0]\n"
      "h = nbd.NBD()\n"
      "h.set_export_name(sys.argv[2])\n"
      "try:\n"
      "    h.connect_unix(socket)\n"
      "    print('size', h.get_size())\n"
      "except nbd.Error as failure:\n"
      "    print('refused', failure.errno)\n";
  // The URI serves only to carry the socket's path, which the script takes from its query; a TCP
  // URI has none.
  return tool_test::run_program("/usr/bin/python3", {"-c", script, server.uri(), name});
}

}  // namespace nbd_test
