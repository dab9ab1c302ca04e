#include "web_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "nbdkit_server.hpp"
#include "program_path.hpp"
#include "tool_runner.hpp"

namespace nbd_test {

namespace {

using namespace std::chrono_literals;

bool accepts_connections(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string text_of(const std::string& path) {
  const std::vector<std::uint8_t> bytes = tool_test::read_file(path);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

web_server::web_server(const tool_test::scratch_dir& dir, const std::string& served,
                       const tls_files& tls)
    : config_file(dir.path("lighttpd.conf")),
      access_log_file(dir.path("lighttpd-access.log")),
      error_log_file(dir.path("lighttpd-error.log")),
      root(served),
      tls(tls) {
  for (int attempt = 0; attempt < 5 && child <= 0; ++attempt) {
    const unsigned candidate = free_port();
    if (candidate != 0 && start_on(candidate)) port = candidate;
  }
  if (child <= 0) ADD_FAILURE() << "lighttpd did not serve:\n" << text_of(error_log_file);
}

void web_server::start() {
  if (child <= 0 && !start_on(port)) {
    ADD_FAILURE() << "lighttpd did not serve again on port " << port << ":\n"
                  << text_of(error_log_file);
  }
}

bool web_server::start_on(unsigned candidate) {
  std::ofstream config(config_file);
  config << "server.document-root = \"" << root << "\"\n"
         << "server.bind = \"127.0.0.1\"\n"
         << "server.port = " << candidate << "\n"
         << "server.errorlog = \"" << error_log_file << "\"\n"
         << "server.modules = (\"mod_accesslog\""
         << (tls.certificate.empty() ? "" : ", \"mod_openssl\"") << ")\n"
         << "accesslog.filename = \"" << access_log_file << "\"\n"
         << "mimetype.assign = (\"\" => \"application/octet-stream\")\n";
  if (!tls.certificate.empty()) {
    config << "ssl.engine = \"enable\"\n"
           << "ssl.pemfile = \"" << tls.certificate << "\"\n"
           << "ssl.privkey = \"" << tls.private_key << "\"\n";
  }
  config.close();
  std::vector<std::string> arguments{"lighttpd", "-D", "-f", config_file};
  std::vector<char*> argv = tool_test::pointers(arguments);
  const std::string server = test_support::program("lighttpd");
  const int input = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  child = ::fork();
  if (child == 0) {  // only async-signal-safe calls until exec
    if (::dup2(input, 0) < 0 || ::dup2(input, 1) < 0) ::_exit(126);
    ::execv(server.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(input);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!accepts_connections(candidate)) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      child = -1;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void web_server::stop() {
  if (child <= 0) return;
  stop_server(child, "lighttpd");
  child = -1;
}

std::string web_server::url(const std::string& name) const {
  return (tls.certificate.empty() ? "http" : "https") + std::string("://127.0.0.1:") +
         std::to_string(port) + "/" + name;
}

std::string web_server::access_log() const { return text_of(access_log_file); }

std::size_t web_server::requests() const {
  const std::string log = access_log();
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

}  // namespace nbd_test
