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

#include "commands/disk_look.hpp"
#include "host/layout/disk_runs.hpp"
#include "host/session/opened_set.hpp"
#include "mount/disk_files.hpp"

// What the operations read; given to fuse_new() as its private data and reached in
// each operation through fuse_get_context(). Never changed while mounted.
struct disk_file_system {
  std::vector<disk_file> files;
  std::map<std::string, std::size_t> by_path;  // "/disk1p2" -> index in files
  // What lends the streams of each disk, by its index in the list of disks.
  const zel_host::opened_set* set;
  // The look at each disk's image, by the disk's index: its runs, read where the kernel
  // asks for data and holes, and its layout, which says why a refused read failed.
  std::vector<disk_look> looks;
  // Of each file, by its index in files: its runs from its first byte, and the bytes
  // that its image stores (st_blocks).
  std::vector<std::vector<zel_host::disk_run>> runs;
  std::vector<std::uint64_t> stored_bytes;
  uid_t owner;
  gid_t group;
  timespec time;  // of every file: when the mount was made
  // Called once, when the kernel's first request (INIT) reaches the file system: FUSE's
  // loop serves. May be empty.
  std::function<void()> serving;

  disk_file_system(std::vector<disk_file> files, const zel_host::opened_set& set);
};

// The operations. Threads: any of them from any FUSE thread, at once. Reading a
// disk file answers its bytes (those of blocks with no table entry without asking the
// module), or -EIO when the virtual disk's read fails (the file system goes on serving,
// and server_message() says which file, the byte and why: the image's failed read, or
// what the look at its layout finds in the way). lseek answers SEEK_DATA and SEEK_HOLE
// from the runs: blocks with no table entry, and a fixed image's file holes, are holes;
// st_blocks counts the bytes stored. Opening for writing, truncating, creating, removing or
// renaming answers -EROFS, as do the other changes.
fuse_operations disk_file_system_operations();

#endif  // ZEL_VHD_DISK_FILE_SYSTEM_HPP
