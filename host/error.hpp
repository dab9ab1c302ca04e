// What the host library throws. Every message names the file or module concerned and
// says what failed, so that a tool can print it as it is.
#ifndef ZEL_HOST_ERROR_HPP
#define ZEL_HOST_ERROR_HPP

#include <stdexcept>

namespace zel_host {

// A file or module that cannot be used: missing, unreadable, of the wrong kind, not a
// zel module.
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The module accepted none of the streams offered to it. Its reason went to the log
// sink given to the session.
class rejected : public error {
 public:
  using error::error;
};

}  // namespace zel_host

#endif  // ZEL_HOST_ERROR_HPP
