#include "process_limits.hpp"

#include <signal.h>
#include <sys/resource.h>

void set_up_process_limits() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    // An unlimited hard limit is more than the kernel takes: the limit stays as it was.
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}
