// What every command holds while it works: the module, its log and the disks found in
// the images named on the command line.
#ifndef ZEL_VHD_OPENED_IMAGES_HPP
#define ZEL_VHD_OPENED_IMAGES_HPP

#include <cstddef>
#include <string>
#include <vector>

#include "host/owned.hpp"
#include "host/session/opened_set.hpp"

class opened_images {
 public:
  // Loads the module at `module_path` (the default one when empty) and opens all of
  // `images` in one open() call. Throws zel_host::error for a file or module that
  // cannot be used, and tool_error when the images cannot be served as `rule` asks:
  // with exit code 3 when reading one of them failed, otherwise with exit code 1,
  // after writing the module's log line to standard error; the message names each
  // image left out and why.
  opened_images(const std::string& module_path, const std::vector<std::string>& images,
                zel_host::image_rule rule);

  // The images that gave no disk (only with report_what_is_found), in the order named.
  const std::vector<zel_host::left_out_image>& left_out() const { return set.left_out(); }

  const std::string& item_name() const { return set.item_name(); }
  const std::vector<zel_host::owned<zel::rwb>>& disks() const { return set.disks(); }
  const zel_host::opened_set& images() const { return set; }

  // The disk that --disk `number` (counted from 1) chooses; with 0 (no --disk), the
  // only disk. Throws tool_error for a number out of range, or 0 with several disks.
  zel::rwb& chosen(std::size_t number) const;

  // The disk of chosen(number) once more, from a new pass over the item's streams: a
  // stream of its own, which another thread may read while chosen(number) is read.
  // Any thread.
  zel_host::owned<zel::rwb> chosen_again(std::size_t number) const;

  // The index (from 0) among disks() of `disk`, one of them.
  std::size_t index_of(const zel::rwb& disk) const;

  // A disk's name in messages: "disk 2 ('b.vhd')", by its number counted from 1.
  std::string disk_name(const zel::rwb& disk) const;

 private:
  const zel_host::opened_set set;
};

#endif  // ZEL_VHD_OPENED_IMAGES_HPP
