/*
 * Adjusts two process-wide settings, both inherited by child processes.
 */
#include "process_limits.hpp"

#include <signal.h>

#include "host/session/open_files_limit.hpp"

void set_up_process_limits() {
  zel_host::raise_open_files_limit();
  ::signal(SIGXFSZ, SIG_IGN);
}
