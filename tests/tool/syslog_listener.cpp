/*
 * Binds a Unix datagram socket and gathers what is sent to it into `received`, which grows from
 * call to call. Nothing reads in the background: datagrams wait in the kernel's queue until one of
 * the two public queries calls receive(), which moves over one at a time. If the path is too long,
 * `socket` stays -1 and the queries return at once with an empty list.
 */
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
  // The terminating null needs a byte too, so a path that exactly fills sun_path is refused.
  if (socket_path.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket path too long: " << socket_path;
    return;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // bind() creates the file with a mode cut by the umask, and a sender needs write permission on
  // it, hence the chmod.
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

bool syslog_listener::receive(int patience_ms) {
  pollfd ready{socket, POLLIN, 0};
  if (socket < 0 || ::poll(&ready, 1, patience_ms) != 1) return false;
  char buffer[8192];
  const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
  if (got < 0) return false;
  // The length comes from recv(), so an empty datagram is kept as an empty string.
  received.emplace_back(buffer, static_cast<std::size_t>(got));
  return true;
}

std::vector<std::string> syslog_listener::messages(std::chrono::milliseconds patience) {
  // Only a listener that has received nothing yet waits; after the first datagram a wait of 0 just
  // empties the queue.
  int wait = received.empty() ? static_cast<int>(patience.count()) : 0;
  while (receive(wait)) wait = 0;
  return received;
}

std::vector<std::string> syslog_listener::messages_sent_before_now() {
  if (socket < 0) return received;  // the constructor has told why
  const std::string marker = "<15>the end of the messages sent to " + socket_path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool sent = sender >= 0 && ::sendto(sender, marker.data(), marker.size(), 0,
                                            reinterpret_cast<const sockaddr*>(&address),
                                            sizeof address) == static_cast<ssize_t>(marker.size());
  if (!sent) ADD_FAILURE() << "cannot send to " << socket_path << ": " << std::strerror(errno);
  if (sender >= 0) ::close(sender);
  if (!sent) return received;
  // Starts after the messages known before this call. With 3 known and 2 queued, indexes 3 and 4
  // are passed over, the marker is found at 5 and erased, and 5 messages are returned.
  for (std::size_t next = received.size();; ++next) {
    if (next == received.size() && !receive(10'000)) {
      ADD_FAILURE() << "the marker sent to " << socket_path << " did not come back in 10 s";
      return received;
    }
    if (received[next] == marker) {
      received.erase(received.begin() + static_cast<std::ptrdiff_t>(next));
      return received;
    }
  }
}

}  // namespace tool_test
