// Where a virtual disk's bytes come from, from an image's layout (image_layout.hpp): the
// disk as runs of bytes stored in the file, reading as zeros without being stored, or
// out of the module's reach; and, for any byte of the disk, why the module cannot read
// it. The runs are those of `qemu-img map --output=json`: on qemu-img's own images the
// two agree in start, length, data, zero and offset.
#ifndef ZEL_HOST_LAYOUT_DISK_RUNS_HPP
#define ZEL_HOST_LAYOUT_DISK_RUNS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/layout/image_layout.hpp"

namespace zel_host {

enum class run_kind {
  stored,       // in the file from `offset` on; zero when the file holds a hole there
  unallocated,  // a dynamic image's block with no table entry: reads as zeros
  unreadable,   // the table entry, or the block it names, lies past the file's end
};

struct disk_run {
  std::uint64_t start = 0;   // byte of the disk
  std::uint64_t length = 0;  // bytes
  run_kind kind = run_kind::stored;
  bool zero = false;         // reads as zeros: unallocated, or stored over a hole of the file
  std::uint64_t offset = 0;  // stored runs: the file's byte that holds `start`

  bool data() const { return kind == run_kind::stored; }
};

// A range of a file that holds data; the rest of it is holes, which read as zeros.
struct file_extent {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// The runs of the disk, from byte 0 to the disk's size, in order, with neighbours of the
// same kind joined (stored runs only where their file bytes follow on). A dynamic image
// gives one run per block, stored from just after the block's sector bitmap; a fixed
// image one stored run, split by `file_data` (the file's data ranges, in order; null
// when not known) into data and holes. Empty for a file that is no fixed or dynamic image.
std::vector<disk_run> disk_runs(const image_layout& layout,
                                const std::vector<file_extent>* file_data = nullptr);

// The runs within bytes [start, start + length) of the disk, counted from `start`: a
// partition's runs.
std::vector<disk_run> runs_within(const std::vector<disk_run>& runs, std::uint64_t start,
                                  std::uint64_t length);

// Why the module cannot read the disk's byte `position`, in words: "block 0's table
// entry 0x7fffff00 puts it at byte 1099511496704, past the file's end at 67125248";
// nullopt when nothing in the layout stands in the way.
std::optional<std::string> unreadable_reason(const image_layout& layout, std::uint64_t position);

// The same for block `block` of a dynamic image, for its first byte that cannot be read;
// nullopt when the whole block (up to the disk's end) can be.
std::optional<std::string> unreadable_block_reason(const image_layout& layout, std::uint64_t block);

}  // namespace zel_host

#endif  // ZEL_HOST_LAYOUT_DISK_RUNS_HPP
