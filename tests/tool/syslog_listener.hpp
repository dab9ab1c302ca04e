// A stand-in for the system log daemon: a Unix datagram socket that collects what
// syslog(3) sends to it, for a program pointed at it (/dev/log bound to it in a mount
// namespace of its own).
#ifndef ZEL_TESTS_TOOL_SYSLOG_LISTENER_HPP
#define ZEL_TESTS_TOOL_SYSLOG_LISTENER_HPP

#include <chrono>
#include <string>
#include <vector>

namespace tool_test {

class syslog_listener {
 public:
  // Binds the socket at `path`, open to every user, as /dev/log is.
  explicit syslog_listener(std::string path);
  ~syslog_listener();
  syslog_listener(const syslog_listener&) = delete;
  syslog_listener& operator=(const syslog_listener&) = delete;

  const std::string& path() const { return socket_path; }

  // The messages received so far, each as sent ("<PRIORITY>TIME IDENT[PID]: TEXT"),
  // after waiting up to `patience` for the first one.
  std::vector<std::string> messages(std::chrono::milliseconds patience);
  // Every message that reached the socket before this call: a marker sent to it now
  // comes after them, as a datagram socket keeps the order of what reaches it, so once
  // the marker is received nothing sent earlier (by a program that has exited) is still
  // on its way. The marker itself is not among them.
  std::vector<std::string> messages_sent_before_now();

 private:
  std::string socket_path;
  int socket = -1;
  // Receives one datagram into `received`, waiting up to `patience`; false if none came.
  bool receive(int patience_ms);

  std::vector<std::string> received;
};

}  // namespace tool_test

#endif  // ZEL_TESTS_TOOL_SYSLOG_LISTENER_HPP
