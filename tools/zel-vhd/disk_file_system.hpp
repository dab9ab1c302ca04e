// The read-only FUSE file system of zel-vhd mount: one directory holding the disk
// files, each read through a stream borrowed from the opened set.
#ifndef ZEL_VHD_DISK_FILE_SYSTEM_HPP
#define ZEL_VHD_DISK_FILE_SYSTEM_HPP

#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk_files.hpp"
#include "host/session/opened_set.hpp"

// What the operations read; given to fuse_new() as its private data and reached in
// each operation through fuse_get_context(). Never changed while mounted.
struct disk_file_system {
  std::vector<disk_file> files;
  std::map<std::string, std::size_t> by_path;  // "/disk1p2" -> index in files
  // What lends the streams of each disk, by its index in the list of disks.
  const zel_host::opened_set* set;
  uid_t owner;
  gid_t group;
  timespec time;  // of every file: when the mount was made
  // Called once, when the kernel's first request (INIT) reaches the file system: FUSE's
  // loop serves. May be empty.
  std::function<void()> serving;

  disk_file_system(std::vector<disk_file> files, const zel_host::opened_set& set);
};

// The operations. Threads: any of them from any FUSE thread, at once. Reading a
// disk file answers its bytes, or -EIO when the virtual disk's read fails (the file
// system goes on serving, and server_message() says which file, the image and the
// system's reason); opening for writing, truncating, creating, removing or
// renaming answers -EROFS, as do the other changes.
fuse_operations disk_file_system_operations();

#endif  // ZEL_VHD_DISK_FILE_SYSTEM_HPP
