// lighttpd, Debian's web server, serving a directory on 127.0.0.1 for the tests of the
// NBD filter over nbdkit's curl plugin and of the web source: range requests as every web
// server answers them, over HTTP or HTTPS, and an access log that counts the requests.
#ifndef ZEL_TESTS_NBDKIT_FILTER_WEB_SERVER_HPP
#define ZEL_TESTS_NBDKIT_FILTER_WEB_SERVER_HPP

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "scratch_dir.hpp"

namespace nbd_test {

// Runs lighttpd in the foreground of a child process from start() (the constructor) to
// stop() (the destructor), which stops it (SIGTERM, then SIGKILL after 10 s) and waits
// for it. lighttpd takes no port 0, so a free port is found by binding port 0 and
// releasing it, and another one tried when lighttpd cannot bind it after all.
class web_server {
 public:
  // A certificate and its private key (PEM files): the server then speaks HTTPS.
  struct tls_files {
    std::string certificate;
    std::string private_key;
  };

  // Serves the files of `root` with its configuration and logs in `dir`, over HTTPS with
  // `tls` when it names files. A server that does not serve within 30 s is a test
  // failure; running() then answers false.
  web_server(const tool_test::scratch_dir& dir, const std::string& root, const tls_files& tls = {});
  ~web_server() { stop(); }
  web_server(const web_server&) = delete;
  web_server& operator=(const web_server&) = delete;

  // Starts it again on the same port after stop().
  void start();
  void stop();

  bool running() const { return child > 0; }
  // http://127.0.0.1:PORT/NAME, or https://
  std::string url(const std::string& name) const;
  // The requests answered since the server was made: lines of the access log.
  std::size_t requests() const;
  // The access log's lines so far.
  std::string access_log() const;

 private:
  // Starts lighttpd on `port`; answers false when it exits before it serves.
  bool start_on(unsigned port);

  std::string config_file, access_log_file, error_log_file, root;
  tls_files tls;
  unsigned port = 0;
  pid_t child = -1;
};

}  // namespace nbd_test

#endif  // ZEL_TESTS_NBDKIT_FILTER_WEB_SERVER_HPP
