#include "host/session/open_files_limit.hpp"

#include <sys/resource.h>

namespace zel_host {

void raise_open_files_limit() noexcept {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    // An unlimited hard limit is more than the kernel takes: the limit stays as it was.
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace zel_host
