// What the NBD plugin serves: the module, the images opened with it, and the virtual
// disks found in them, one for every image.
#ifndef ZEL_NBDKIT_SERVED_DISKS_HPP
#define ZEL_NBDKIT_SERVED_DISKS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/owned.hpp"
#include "host/session/image_set.hpp"
#include "host/session/loaded_module.hpp"

// Disks are numbered from 0 here; exports and messages count them from 1.
//
// Threads: count(), size(), origin(), description() and open_stream() may be called
// from any thread. The streams it hands out are each to be called by one thread at a
// time, and all of them with the unit of 1 byte that they are given (those of a fixed
// image share the host stream's unit).
//
// Members are released in the reverse of their order here: the image set (its disks,
// session and logs) and last the module, as the module requires. Every stream from
// open_stream() must be destroyed first.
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

  // A stream of its own over disk `disk` (< count()), from a new pass over the disk
  // item's streams, with its unit set to 1 byte. Throws zel_host::error when the item
  // gives no such stream.
  zel_host::owned<zel::rwb> open_stream(std::size_t disk) const;

 private:
  struct disk_facts {
    std::uint64_t size;
    std::string origin;
    std::string description;
  };

  const zel_host::loaded_module module;
  const zel_host::image_set set;
  std::vector<disk_facts> disks;
};

#endif  // ZEL_NBDKIT_SERVED_DISKS_HPP
