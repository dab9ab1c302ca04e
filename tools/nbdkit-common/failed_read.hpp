// What the plugin and the filter make of a read of a virtual disk that failed: the errno
// that the client is given and the words of nbdkit's log, so that both tell one failure
// the same way.
#ifndef ZEL_NBDKIT_COMMON_FAILED_READ_HPP
#define ZEL_NBDKIT_COMMON_FAILED_READ_HPP

#include <cstdint>
#include <optional>
#include <string>

#include "host/io/read_failure.hpp"
#include "host/layout/image_layout.hpp"
#include "zel/rwb.hpp"

struct failed_read {
  int error_number;     // for the client (> 0)
  std::string account;  // for the log, after the name of the disk
};

// The errno that the client is given for a failed read: the system's (or the plugin
// below's), as the host stream recorded it; EIO when the file ended early or the module
// refused the read for a reason of its own.
int client_errno(const std::optional<zel_host::read_failure>& failure);

// After disk.read(offset, ..., count) answered false on this thread (the disk's unit
// being 1 byte): the errno, and "the read of COUNT bytes at offset OFFSET failed at byte
// offset P: CAUSE", where P is the first 512 bytes that cannot be read again
// (host/io/first_unreadable.hpp) and CAUSE what the host stream recorded for them or,
// when it recorded nothing, why `layout` (the disk's image's, or null) keeps the module
// from reading P (host/layout/refused_read.hpp). Reads `disk` again: the caller must be
// the one thread calling it meanwhile.
failed_read explain_failed_read(zel::rwb& disk, std::uint64_t offset, std::uint32_t count,
                                const zel_host::image_layout* layout);

#endif  // ZEL_NBDKIT_COMMON_FAILED_READ_HPP
