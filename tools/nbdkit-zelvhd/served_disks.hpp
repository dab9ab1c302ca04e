// What the NBD plugin serves: the module, one session over all the image files, and the
// virtual disks found in them.
#ifndef ZEL_NBDKIT_SERVED_DISKS_HPP
#define ZEL_NBDKIT_SERVED_DISKS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/owned.hpp"
#include "host/session/disk_session.hpp"
#include "host/session/loaded_module.hpp"
#include "host/session/log_sinks.hpp"

// Disks are numbered from 0 here; exports and messages count them from 1.
//
// Threads: count(), size(), origin() and open_stream() may be called from any thread. The
// streams it hands out are each to be called by one thread at a time, and all of them
// with the unit of 1 byte that they are given (those of a fixed image share the host
// stream's unit).
//
// Members are released in the reverse of their order here: the session, the log and
// last the module, as the module requires. Every stream from open_stream() must be
// destroyed first.
class served_disks {
 public:
  // Loads the module at `module_path` and opens all of `images` in one open() call.
  // Throws zel_host::error for a file or module that cannot be used, or when the module
  // accepts none of the images; that message then ends with the module's own words.
  served_disks(const std::string& module_path, const std::vector<std::string>& images);

  std::size_t count() const { return disks.size(); }
  // The disk's size in bytes, and where it comes from (its image's path).
  std::uint64_t size(std::size_t disk) const { return disks[disk].size; }
  const std::string& origin(std::size_t disk) const { return disks[disk].origin; }

  // A stream of its own over disk `disk` (< count()), from a new pass over the disk
  // item's streams, with its unit set to 1 byte. Throws zel_host::error when the item
  // gives no such stream.
  zel_host::owned<zel::rwb> open_stream(std::size_t disk) const;

 private:
  struct disk_facts {
    std::uint64_t size;
    std::string origin;
  };

  const zel_host::loaded_module module;
  zel_host::collecting_log_sink log;
  const zel_host::disk_session session;
  std::vector<disk_facts> disks;
};

#endif  // ZEL_NBDKIT_SERVED_DISKS_HPP
