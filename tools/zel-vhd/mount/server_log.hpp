// Where zel-vhd mount's server says what goes wrong while it serves: standard error,
// until it serves in the background, where standard error is /dev/null; from then on
// the system log (ident "zel-vhd", facility daemon), as other daemons do.
#ifndef ZEL_VHD_SERVER_LOG_HPP
#define ZEL_VHD_SERVER_LOG_HPP

#include <string>

// Sends libfuse's own messages the same way as server_message(). Call once, before
// the server starts any thread.
void route_fuse_messages();

// From now on, messages go to the system log. Any thread.
void log_to_system_log();

// Whether messages go to the system log.
bool logging_to_system_log();

// `text` (no "zel-vhd: " before it, no newline after it) as an error. Any thread.
void server_message(const std::string& text);

#endif  // ZEL_VHD_SERVER_LOG_HPP
