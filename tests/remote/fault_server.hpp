// A web server of the tests' own on 127.0.0.1 that serves one object by range requests,
// as a web server does, and misbehaves as a test tells it: the faults that a real
// server shows only by accident.
#ifndef ZEL_TESTS_REMOTE_FAULT_SERVER_HPP
#define ZEL_TESTS_REMOTE_FAULT_SERVER_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace remote_test {

enum class fault {
  none,
  error_500,         // 500 Internal Server Error
  early_close,       // 206 with the whole range's length, half the body, then a close
  ignore_range,      // 200 with the whole object
  wrong_range,       // 206 of the range one byte further on
  changed,           // a new object with a new ETag; If-Match answered with 412
  changed_silently,  // the same, If-Match ignored: 206 with the new ETag
  touched_silently,  // no ETag; a new Last-Modified, If-Unmodified-Since ignored
  stall,             // nothing at all until the test ends or 20 s have passed
  trickle,           // the answer in ten pieces, 250 ms apart: slow, never stalled
};

class fault_server {
 public:
  // Serves `object` at /object (and a redirect to it at /moved), on a port of its own.
  explicit fault_server(std::vector<std::uint8_t> object);
  ~fault_server();
  fault_server(const fault_server&) = delete;
  fault_server& operator=(const fault_server&) = delete;

  // http://127.0.0.1:PORT/NAME
  std::string url(const std::string& name = "object") const;
  // From request `from` on (the first request of all is 0), answers with `what`.
  void misbehave(fault what, std::size_t from);
  // Where /moved redirects to; /object by default.
  void redirect_to(const std::string& location);

  // Requests answered so far, connections accepted, and the head (request line and
  // headers) of each request in order.
  std::size_t requests() const;
  std::size_t connections() const;
  std::vector<std::string> request_heads() const;

 private:
  void accept_connections();
  void serve(int connection);
  // Answers one request; false when the connection is to be closed.
  bool answer(int connection, const std::string& head);

  std::vector<std::uint8_t> object;
  int listener = -1;
  unsigned port = 0;
  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  fault kind = fault::none;
  std::size_t fault_from = 0;
  std::string location = "/object";
  std::vector<std::string> heads;
  std::size_t accepted = 0;
  std::vector<int> open_connections;
  std::vector<std::thread> threads;
  std::thread acceptor;
};

}  // namespace remote_test

#endif  // ZEL_TESTS_REMOTE_FAULT_SERVER_HPP
