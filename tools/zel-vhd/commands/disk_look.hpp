// The tool's own look at the image of one disk: its layout and the disk's runs, for map,
// for convert and cat (which leave unallocated blocks unread) and for the mount (holes,
// stored blocks), and for the reason of a read that the module refuses.
#ifndef ZEL_VHD_DISK_LOOK_HPP
#define ZEL_VHD_DISK_LOOK_HPP

#include <cstddef>
#include <vector>

#include "host/layout/disk_runs.hpp"
#include "host/layout/image_layout.hpp"
#include "host/session/opened_set.hpp"

struct disk_look {
  zel_host::image_layout layout;
  // The disk's runs from byte 0; empty when reading the layout failed (layout.failure),
  // and then nothing is known of them.
  std::vector<zel_host::disk_run> runs;
};

// Reads the layout of the image of disk `disk` (from 0) of `set` over a stream of its
// own. With `file_holes`, a fixed image's runs also show the holes of its file.
disk_look look_at_disk(const zel_host::opened_set& set, std::size_t disk, bool file_holes);

#endif  // ZEL_VHD_DISK_LOOK_HPP
