// What the NBD plugin serves: the module, the images opened with it, the virtual disks
// found in them, one for every image, and the plugin's own look at each image's layout,
// taken once for every connection: the disk's runs for block status, and why a byte the
// module refuses cannot be read.
#ifndef ZEL_NBDKIT_SERVED_DISKS_HPP
#define ZEL_NBDKIT_SERVED_DISKS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/layout/disk_runs.hpp"
#include "host/layout/image_layout.hpp"
#include "host/session/opened_set.hpp"
#include "host/session/stream_pool.hpp"

// Disks are numbered from 0 here; exports and messages count them from 1.
//
// Threads: every member may be called from any thread (host/session/opened_set.hpp).
// Every stream borrowed must be given back before the served_disks goes.
class served_disks {
 public:
  // Loads the module at `module_path` and opens all of `images` in one open() call.
  // Disk N is the Nth image: when any image gives no disk, every later one would be
  // served under the wrong number, so nothing is served. Throws zel_host::error for a
  // file or module that cannot be used, and zel_host::images_refused, naming each image
  // left out and why, when any image gives no disk.
  served_disks(const std::string& module_path, const std::vector<std::string>& images);

  std::size_t count() const { return disks.size(); }
  // The disk's size in bytes.
  std::uint64_t size(std::size_t disk) const { return disks[disk].size; }
  // The path of the disk's image, for the server's log.
  const std::string& origin(std::size_t disk) const { return disks[disk].origin; }
  // What clients are told of the disk: its image file's name, without the directories
  // of the server's file system, made printable (host/text/printable.hpp): an NBD
  // string is UTF-8, and a client may show it on a terminal.
  const std::string& description(std::size_t disk) const { return disks[disk].description; }

  // The layout of the disk's image as read when it was opened, and the disk's runs from
  // it (a fixed image's split by the holes of its file).
  const zel_host::image_layout& layout(std::size_t disk) const { return disks[disk].layout; }
  const std::vector<zel_host::disk_run>& runs(std::size_t disk) const { return disks[disk].runs; }

  // A stream of disk `disk` (< count()) lent to one request, in units of 1 byte. Throws
  // zel_host::error when the item gives no more streams.
  zel_host::stream_pool::borrowed borrow(std::size_t disk) const { return set.borrow(disk); }

 private:
  struct disk_facts {
    std::uint64_t size;
    std::string origin;
    std::string description;
    zel_host::image_layout layout;
    std::vector<zel_host::disk_run> runs;
  };

  const zel_host::opened_set set;
  std::vector<disk_facts> disks;
};

#endif  // ZEL_NBDKIT_SERVED_DISKS_HPP
