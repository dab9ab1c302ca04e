/*
 * Serves an in-memory object over HTTP on the loopback interface and bends its answers to the
 * fault a test has set. One thread accepts connections and starts a thread for each, which cuts
 * the received bytes into request heads and answers them in order on the same connection. The
 * mutex guards the settings, the counters and the list of open sockets. Loops poll for 50 ms at a
 * time so that they notice the stopping flag, which the destructor sets before it joins the
 * threads.
 */
#include "fault_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace remote_test {

namespace {

using namespace std::chrono_literals;

const char* const first_etag = "\"first\"";
const char* const second_etag = "\"second\"";
const char* const first_time = "Mon, 04 Jan 2027 00:00:00 GMT";
const char* const second_time = "Mon, 04 Jan 2027 00:00:05 GMT";

// A send may take fewer bytes than offered, so it repeats until all are gone. MSG_NOSIGNAL makes
// writing to a client that has hung up return an error instead of raising SIGPIPE, which would end
// the test process.
bool send_all(int connection, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t sent = ::send(connection, bytes, count, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_text(int connection, const std::string& text) {
  return send_all(connection, text.data(), text.size());
}

// The value of header `name` in a request's head, or "".
std::string header_value(const std::string& head, const std::string& name) {
  // Starting at the first line break skips the request line. A header is found only if a line
  // break follows it, which is why serve() leaves one at the end of the head.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t line = at + 2;
    const std::size_t end = head.find("\r\n", line);
    if (end == std::string::npos || end == line) break;
    // The length test keeps the index within the line, and the colon stops a name from matching a
    // longer one that begins with it. Header names are compared without regard to case, as HTTP
    // requires.
    if (end - line > name.size() && head[line + name.size()] == ':' &&
        ::strncasecmp(head.c_str() + line, name.c_str(), name.size()) == 0) {
      std::size_t value = line + name.size() + 1;
      while (value < end && head[value] == ' ') ++value;
      return head.substr(value, end - value);
    }
    at = end;
  }
  return "";
}

}  // namespace

fault_server::fault_server(std::vector<std::uint8_t> contents) : object(std::move(contents)) {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address still has port 0, so bind picks a free port and getsockname reads back which.
  // After a failure no thread is started, and the destructor copes with that.
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "the fault server cannot listen: " << std::strerror(errno);
    return;
  }
  port = ntohs(address.sin_port);
  acceptor = std::thread([this] { accept_connections(); });
}

fault_server::~fault_server() {
  {
    // The lock must be released before the joins, because the threads take it to finish. Sockets
    // are only shut down here, which wakes a blocked send or recv; serve() closes its own.
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    for (const int connection : open_connections) ::shutdown(connection, SHUT_RDWR);
  }
  stopped.notify_all();
  // The acceptor goes first: it alone adds to the thread list, so the list is stable for the loop
  // after it.
  if (acceptor.joinable()) acceptor.join();
  for (std::thread& thread : threads) thread.join();
  if (listener >= 0) ::close(listener);
}

std::string fault_server::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
}

void fault_server::misbehave(fault what, std::size_t from) {
  const std::lock_guard<std::mutex> lock(mutex);
  kind = what;
  fault_from = from;
}

void fault_server::redirect_to(const std::string& target) {
  const std::lock_guard<std::mutex> lock(mutex);
  location = target;
}

std::size_t fault_server::requests() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return heads.size();
}

std::size_t fault_server::connections() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return accepted;
}

std::vector<std::string> fault_server::request_heads() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return heads;
}

void fault_server::accept_connections() {
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
    }
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const std::lock_guard<std::mutex> lock(mutex);
    // Checked again under the lock that registers the connection, since the destructor may have
    // gone through the open sockets between the poll and here.
    if (stopping) {
      ::close(connection);
      return;
    }
    ++accepted;
    // Registered before its thread starts, so that serve() finds the entry to erase.
    open_connections.push_back(connection);
    threads.emplace_back([this, connection] { serve(connection); });
  }
}

void fault_server::serve(int connection) {
  std::string received;
  char chunk[4096];
  for (bool open = true; open;) {
    const std::size_t head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // The head keeps the first of the two line breaks, while the erase drops both. Bytes after
      // them stay in the buffer as the start of the next request, so requests are taken to have no
      // body.
      const std::string head = received.substr(0, head_end + 2);
      received.erase(0, head_end + 4);
      open = answer(connection, head);
      continue;
    }
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 50) == 0) {
      const std::lock_guard<std::mutex> lock(mutex);
      open = !stopping;
      continue;
    }
    const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that has been closed and reused.
  const std::lock_guard<std::mutex> lock(mutex);
  open_connections.erase(std::find(open_connections.begin(), open_connections.end(), connection));
  ::close(connection);
}

bool fault_server::answer(int connection, const std::string& head) {
  fault active = fault::none;
  fault configured = fault::none;
  std::string moved_to;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    configured = kind;
    // The count before this head is added is the request's own index: with fault_from 2, the third
    // request is the first affected. Requests for other paths count too.
    if (heads.size() >= fault_from) active = kind;
    heads.push_back(head);
    moved_to = location;
  }
  const std::string method = head.substr(0, head.find(' '));
  const std::size_t path_start = method.size() + 1;
  // For "GET /object HTTP/1.1" the path starts at 4 and the next space is at 11, giving 7
  // characters.
  const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
  if (path == "/moved") {
    return send_text(connection, "HTTP/1.1 302 Found\r\nLocation: " + moved_to +
                                     "\r\nContent-Length: 0\r\n\r\n");
  }
  if (path != "/object") {
    return send_text(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  }
  if (active == fault::error_500) {
    return send_text(connection,
                     "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\n\r\noops!\n");
  }
  if (active == fault::stall) {
    // Waiting releases the mutex, so other connections are still served.
    std::unique_lock<std::mutex> lock(mutex);
    stopped.wait_for(lock, 20s, [this] { return stopping; });
    return false;
  }
  const bool changed = active == fault::changed || active == fault::changed_silently ||
                       active == fault::touched_silently;
  std::vector<std::uint8_t> body = object;
  if (changed) {
    // Inverting makes every byte differ from the old object's, so a mix of the two shows wherever
    // it occurs.
    for (std::uint8_t& byte : body) byte = static_cast<std::uint8_t>(~byte);
  }
  const std::string etag = changed ? second_etag : first_etag;
  std::string validators =
      "Last-Modified: " + std::string(changed ? second_time : first_time) + "\r\n";
  // Tests the configured fault, not the active one, so the ETag is absent even from answers before
  // the fault begins.
  if (configured != fault::touched_silently) validators += "ETag: " + etag + "\r\n";
  if (active == fault::changed) {
    const std::string if_match = header_value(head, "If-Match");
    if (!if_match.empty() && if_match != etag) {
      return send_text(connection, "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
    }
  }
  const std::uint64_t size = body.size();
  std::uint64_t first = 0;
  std::uint64_t last = size - 1;
  const std::string range = header_value(head, "Range");
  const bool ranged = active != fault::ignore_range && range.compare(0, 6, "bytes=") == 0;
  if (ranged) {
    char* end = nullptr;
    // For "bytes=100-199" parsing stops at the dash and the second number becomes the inclusive
    // end, cut to the object's last byte. "bytes=100-" leaves the end as it was.
    first = std::strtoull(range.c_str() + 6, &end, 10);
    if (*end == '-' && end[1] != '\0')
      last = std::min<std::uint64_t>(std::strtoull(end + 1, nullptr, 10), size - 1);
    if (first >= size || first > last) {
      return send_text(connection, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                       std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n");
    }
    // Both ends move, so the length stays as asked: 0-99 of 1000 becomes 1-100, and 900-999, with
    // no room after it, becomes 899-998. A range of the whole object cannot move.
    if (active == fault::wrong_range) {
      if (last + 1 < size) {
        ++first;
        ++last;
      } else if (first > 0) {
        --first;
        --last;
      }
    }
  }
  const std::uint64_t count = size == 0 ? 0 : last - first + 1;
  std::string response = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                      std::to_string(first) + "-" + std::to_string(last) + "/" +
                                      std::to_string(size) + "\r\n"
                                : "HTTP/1.1 200 OK\r\n";
  // The full length is announced even when early_close will send only half, which lets the client
  // notice the loss.
  response += validators + "Content-Length: " + std::to_string(count) + "\r\n\r\n";
  if (!send_text(connection, response)) return false;
  if (method == "HEAD") return true;
  const char* const bytes = reinterpret_cast<const char*>(body.data()) + first;
  if (active == fault::early_close) {
    send_all(connection, bytes, count / 2);
    return false;
  }
  if (active == fault::trickle) {
    for (std::uint64_t piece = 0; piece < 10; ++piece) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (stopped.wait_for(lock, 250ms, [this] { return stopping; })) return false;
      }
      // Computing both ends from the total loses no byte to rounding: 25 bytes are cut at 0, 2, 5
      // and so on, the last piece being 22 to 25.
      const std::uint64_t from = count * piece / 10;
      if (!send_all(connection, bytes + from, count * (piece + 1) / 10 - from)) return false;
    }
    return true;
  }
  return send_all(connection, bytes, count);
}

}  // namespace remote_test
