// nbdkit serving through the zelvhd plugin, as the NBD tests start it: the real nbdkit
// program from the system, the plugin from the build. Nothing stays running after a test.
#ifndef ZEL_TESTS_NBDKIT_NBDKIT_SERVER_HPP
#define ZEL_TESTS_NBDKIT_NBDKIT_SERVER_HPP

#include <sys/types.h>

#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"

namespace nbd_test {

// The plugin file of the build.
std::string plugin_path();

// The variables nbdkit needs, beside the test's own environment, to load this build's
// plugin or filter: none, or in a sanitized build the sanitizer runtimes and the shim of
// tests/support/sanitizer_init_shim.cpp in LD_PRELOAD. Every test that starts nbdkit with
// them gives it these.
std::vector<std::string> nbdkit_environment();

// Runs `nbdkit -U SOCKET OPTIONS PLUGIN ARGUMENTS --run SCRIPT`: nbdkit serves on a Unix
// socket in a scratch directory of its own, runs the shell script (with $uri naming the
// default export and $unixsocket the socket), and stops when it ends, exiting with the
// script's status.
// `how` sets the process's limits, as for a tool.
tool_test::tool_result run_with_nbdkit(const std::vector<std::string>& options,
                                       const std::vector<std::string>& arguments,
                                       const std::string& script,
                                       const tool_test::run_options& how = {});

// A TCP port on the loopback interface that nobody listens on now (0 when none is found):
// bound to port 0, which the kernel gives a free port, and released again.
unsigned free_port();

// Stops the server in process `child` with SIGTERM and waits for it; after 10 s it is
// killed and the test fails, naming `program`.
void stop_server(pid_t child, const char* program);

// The same bytes as `qemu-img convert -f vpc -O raw IMAGE` gives, an independent reader.
std::vector<std::uint8_t> qemu_raw(const tool_test::scratch_dir& dir, const std::string& image);

// An nbdkit running in the foreground of a child process from the constructor to the
// destructor, which stops it (SIGTERM, then SIGKILL after 10 s) and waits for it.
class nbdkit_server {
 public:
  struct setup {
    std::vector<std::string> options;    // nbdkit's own, before the plugin: --filter=...
    std::vector<std::string> arguments;  // the plugin's and the filters' parameters
    bool tcp = false;                    // loopback TCP on a free port, not a Unix socket
  };

  // Starts nbdkit with its files (socket, process id, log) in `dir` and returns once it
  // serves `plugin` (one of nbdkit's by name, or a path; the build's zelvhd plugin when
  // empty). A server that exits or does not serve within 30 s is a test failure, with
  // its log; running() then answers false.
  nbdkit_server(const tool_test::scratch_dir& dir, const setup& how,
                const std::string& plugin = "");
  ~nbdkit_server();
  nbdkit_server(const nbdkit_server&) = delete;
  nbdkit_server& operator=(const nbdkit_server&) = delete;

  bool running() const { return child > 0; }
  // The URI of `export_name` (the default export when empty), for libnbd's clients:
  // nbd+unix:///NAME?socket=PATH, or nbd://127.0.0.1:PORT/NAME over TCP.
  std::string uri(const std::string& export_name = "") const;
  unsigned port() const { return tcp_port; }
  // What nbdkit wrote to its standard error so far.
  std::string log() const;

 private:
  std::string socket;
  std::string log_file;
  unsigned tcp_port = 0;
  pid_t child = -1;
};

// Asks `server` (on a Unix socket) for export `name`, byte for byte as given, with
// python3-libnbd's client, and answers what it printed: "size N" when the export was
// served, else "refused ERRNO".
tool_test::tool_result ask_for_export(const nbdkit_server& server, const std::string& name);

}  // namespace nbd_test

#endif  // ZEL_TESTS_NBDKIT_NBDKIT_SERVER_HPP
