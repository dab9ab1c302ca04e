#include "syslog_listener.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tool_test {

syslog_listener::syslog_listener(std::string path) : socket_path(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket path too long: " << socket_path;
    return;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0 ||
      ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socket_path.c_str(), 0666) != 0) {
    ADD_FAILURE() << "cannot listen at " << socket_path << ": " << std::strerror(errno);
  }
}

syslog_listener::~syslog_listener() {
  if (socket >= 0) ::close(socket);
  ::unlink(socket_path.c_str());
}

std::vector<std::string> syslog_listener::messages(std::chrono::milliseconds patience) {
  int wait = received.empty() ? static_cast<int>(patience.count()) : 0;
  pollfd ready{socket, POLLIN, 0};
  while (socket >= 0 && ::poll(&ready, 1, wait) == 1) {
    char buffer[8192];
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got < 0) break;
    received.emplace_back(buffer, static_cast<std::size_t>(got));
    wait = 0;
  }
  return received;
}

}  // namespace tool_test
