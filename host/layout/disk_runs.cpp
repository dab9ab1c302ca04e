/*
 * Turns an image's parsed layout into an ordered list of runs covering the disk, and puts into
 * words why a byte or block cannot be read. The footer's disk type picks how runs are built: a
 * fixed disk maps byte for byte onto the file, a dynamic one goes through its block table. Runs
 * pass through one helper that drops empty ones and joins neighbours, so builders may hand it zero
 * lengths. The worded reasons measure a block's readable bytes with the same function as the runs,
 * which keeps the two in agreement.
 */
#include "host/layout/disk_runs.hpp"

#include <algorithm>
#include <cstdio>

namespace zel_host {

namespace {

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

// Appends a run, joining it to the last one when both are of one kind and, stored,
// their file bytes follow on.
void append(std::vector<disk_run>& runs, const disk_run& run) {
  // Callers rely on this to pass the pieces of a split without checking whether one is empty.
  if (run.length == 0) return;
  if (!runs.empty()) {
    disk_run& last = runs.back();
    // Only stored runs have a meaningful offset; for the other kinds it stays 0 and must not
    // prevent a join.
    const bool follows = last.kind != run_kind::stored || last.offset + last.length == run.offset;
    if (last.kind == run.kind && last.zero == run.zero && follows) {
      last.length += run.length;
      return;
    }
  }
  runs.push_back(run);
}

// The bytes of a block's data, from `data_start` in the file, that the module can read:
// it reads them in whole sectors, each of which must lie in the file.
std::uint64_t readable_from(const image_layout& layout, std::uint64_t data_start) {
  // Without this test the unsigned subtraction below would wrap to a huge length. With 1300 bytes
  // left and 512-byte sectors, 1024 are readable.
  if (data_start >= layout.file_size) return 0;
  return (layout.file_size - data_start) / vhd_sector_size * vhd_sector_size;
}

void dynamic_runs(const image_layout& layout, std::vector<disk_run>& runs) {
  const std::uint64_t size = layout.disk_size();
  const std::uint64_t block_size = layout.header->header.block_size;
  if (block_size == 0) {
    append(runs, {0, size, run_kind::unreadable, false, 0});
    return;
  }
  const std::uint64_t in_table =
      std::min<std::uint64_t>(layout.blocks_needed(), layout.table.size());
  for (std::uint64_t block = 0; block < in_table; ++block) {
    const std::uint64_t start = block * block_size;
    // The last block may reach past the disk's end: on a 5 MiB disk with 2 MiB blocks, block 2
    // counts for 1 MiB.
    const std::uint64_t length = std::min(block_size, size - start);
    const std::uint32_t entry = layout.table[block];
    if (entry == vhd_unallocated_block) {
      append(runs, {start, length, run_kind::unallocated, true, 0});
      continue;
    }
    // Widened before multiplying, as an entry such as 0x7fffff00 times 512 does not fit in 32
    // bits.
    const std::uint64_t data_start = std::uint64_t{entry} * vhd_sector_size + layout.bitmap_span();
    // A block cut off by the file's end becomes a stored run followed by an unreadable one.
    const std::uint64_t readable = std::min(length, readable_from(layout, data_start));
    append(runs, {start, readable, run_kind::stored, false, data_start});
    append(runs, {start + readable, length - readable, run_kind::unreadable, false, 0});
  }
  // The blocks whose entries were not read (past the file's end) are one run.
  const std::uint64_t rest = std::min(size, in_table * block_size);
  append(runs, {rest, size - rest, run_kind::unreadable, false, 0});
}

// Disk byte n is file byte n, so each stored run's offset equals its start. With 100 readable
// bytes and one extent of 30 at 20, the runs are a hole 0-20, data 20-50 and a hole 50-100.
void fixed_runs(const image_layout& layout, const std::vector<file_extent>* file_data,
                std::vector<disk_run>& runs) {
  const std::uint64_t size = layout.disk_size();
  const std::uint64_t readable = std::min(size, layout.file_size);
  if (file_data == nullptr) {
    append(runs, {0, readable, run_kind::stored, false, 0});
  } else {
    std::uint64_t at = 0;
    for (const file_extent& extent : *file_data) {
      // The extents come in order, so no later one can matter either.
      if (extent.start >= readable) break;
      const std::uint64_t end = std::min(readable, extent.start + extent.length);
      if (end <= at) continue;
      // An extent that overlaps the one before counts only from where that one ended.
      const std::uint64_t start = std::max(at, extent.start);
      append(runs, {at, start - at, run_kind::stored, true, at});
      append(runs, {start, end - start, run_kind::stored, false, start});
      at = end;
    }
    append(runs, {at, readable - at, run_kind::stored, true, at});
  }
  append(runs, {readable, size - readable, run_kind::unreadable, false, 0});
}

}  // namespace

std::vector<disk_run> disk_runs(const image_layout& layout,
                                const std::vector<file_extent>* file_data) {
  std::vector<disk_run> runs;
  // With no governing footer, or a disk type that is neither fixed nor dynamic, the list stays
  // empty.
  const footer_look* look = layout.governing();
  if (look == nullptr) return runs;
  if (look->footer.disk_type == vhd_disk_type_fixed) {
    fixed_runs(layout, file_data, runs);
  } else if (look->footer.disk_type == vhd_disk_type_dynamic) {
    if (layout.header) {
      dynamic_runs(layout, runs);
    } else {
      append(runs, {0, layout.disk_size(), run_kind::unreadable, false, 0});
    }
  }
  return runs;
}

// A run of bytes 100-300 stored at offset 1000, cut to 100 bytes from 150, becomes start 0, length
// 100, offset 1050. The sum of start and length must fit in 64 bits.
std::vector<disk_run> runs_within(const std::vector<disk_run>& runs, std::uint64_t start,
                                  std::uint64_t length) {
  std::vector<disk_run> within;
  const std::uint64_t end = start + length;
  for (const disk_run& run : runs) {
    const std::uint64_t from = std::max(run.start, start);
    const std::uint64_t to = std::min(run.start + run.length, end);
    if (from >= to) continue;
    disk_run part = run;
    part.start = from - start;
    part.length = to - from;
    if (part.kind == run_kind::stored) part.offset = run.offset + (from - run.start);
    within.push_back(part);
  }
  return within;
}

std::optional<std::string> unreadable_block_reason(const image_layout& layout,
                                                   std::uint64_t block) {
  if (!layout.header) return "the dynamic disk header lies past the file's end";
  const vhd_dynamic_header& header = layout.header->header;
  if (header.block_size == 0)
    return std::string("the image's Block Size is 0: no byte has a block");
  const std::string end = "past the file's end at " + std::to_string(layout.file_size);
  const std::string name = "block " + std::to_string(block);
  // The table may hold fewer entries than the disk has blocks; the two messages tell a limit on
  // reading from a file that ends too soon.
  if (block >= layout.table.size()) {
    if (block >= largest_read_table) return name + "'s table entry lies beyond the table read";
    return name + "'s table entry lies at byte " + std::to_string(header.table_offset + block * 4) +
           ", " + end;
  }
  const std::uint32_t entry = layout.table[block];
  if (entry == vhd_unallocated_block) return std::nullopt;
  const std::uint64_t block_start = std::uint64_t{entry} * vhd_sector_size;
  const std::uint64_t data_start = block_start + layout.bitmap_span();
  // The block must start before the disk's end, or the subtraction wraps.
  const std::uint64_t length =
      std::min<std::uint64_t>(header.block_size, layout.disk_size() - block * header.block_size);
  const std::uint64_t readable = readable_from(layout, data_start);
  if (readable >= length) return std::nullopt;
  const std::string names =
      name + "'s table entry " + hex32(entry) + " puts it at byte " + std::to_string(block_start);
  if (block_start >= layout.file_size) return names + ", " + end;
  return names + "; its data from byte " + std::to_string(data_start + readable) + " on lie " + end;
}

std::optional<std::string> unreadable_reason(const image_layout& layout, std::uint64_t position) {
  const footer_look* look = layout.governing();
  if (look == nullptr) return std::string("the file holds no VHD footer");
  if (position >= layout.disk_size()) {
    return "byte " + std::to_string(position) + " is past the disk's end at " +
           std::to_string(layout.disk_size());
  }
  if (look->footer.disk_type == vhd_disk_type_fixed) {
    if (position < layout.file_size) return std::nullopt;
    return "the disk's byte " + std::to_string(position) +
           " lies at the same byte of the file, past its end at " +
           std::to_string(layout.file_size);
  }
  // Without a header or a block size no block number can be computed; block 0 serves, since those
  // reasons are given before the number is used.
  if (!layout.header) return unreadable_block_reason(layout, 0);
  const std::uint64_t block_size = layout.header->header.block_size;
  if (block_size == 0) return unreadable_block_reason(layout, 0);
  const std::uint64_t block = position / block_size;
  std::optional<std::string> reason = unreadable_block_reason(layout, block);
  // The table bound must be tested before the entry is indexed below.
  if (!reason || block >= layout.table.size()) return reason;
  // The block is partly in the file: the byte asked for may be in the part that is.
  const std::uint64_t data_start =
      std::uint64_t{layout.table[block]} * vhd_sector_size + layout.bitmap_span();
  // If 1024 bytes of the block are readable, its byte 1023 gives nullopt and byte 1024 the reason.
  if (position % block_size < readable_from(layout, data_start)) return std::nullopt;
  return reason;
}

}  // namespace zel_host
