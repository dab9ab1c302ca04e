// What the tool sets up in its process before any command runs.
#ifndef ZEL_VHD_PROCESS_LIMITS_HPP
#define ZEL_VHD_PROCESS_LIMITS_HPP

// Raises the soft limit of open files to the hard limit (host/session/open_files_limit.hpp):
// every image named stays open for the whole command. Ignores SIGXFSZ, so
// that a write past the file size limit (ulimit -f) fails with EFBIG, which the
// command reports, instead of killing the process. Call once, before any thread starts.
void set_up_process_limits();

#endif  // ZEL_VHD_PROCESS_LIMITS_HPP
