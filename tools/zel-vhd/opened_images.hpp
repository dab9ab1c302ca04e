// What every command holds while it works: the module, its log and the disks found in
// the images named on the command line.
#ifndef ZEL_VHD_OPENED_IMAGES_HPP
#define ZEL_VHD_OPENED_IMAGES_HPP

#include <cstddef>
#include <string>
#include <vector>

#include "host/disk_session.hpp"
#include "host/loaded_module.hpp"
#include "host/log_sinks.hpp"
#include "host/owned.hpp"
#include "host/read_failure.hpp"

// Members are released in the reverse of their order here: the disks, the session,
// the failure log, the log and last the module, as the module requires.
class opened_images {
 public:
  // Loads the module at `module_path` (the default one when empty) and opens all of
  // `images` in one open() call. Throws zel_host::error for a file or module that
  // cannot be used, and tool_error when the module accepts none of the images: with
  // exit code 3 when reading some of them failed (the message names each with the
  // system's reason), otherwise with exit code 1 after writing the module's log line
  // to standard error.
  opened_images(const std::string& module_path, const std::vector<std::string>& images);

  // The images that gave no disk because reading them failed while the module looked
  // at them, in the order named, with why.
  const std::vector<zel_host::read_failure>& unreadable() const { return unreadable_images; }
  // Throws tool_error (exit code 3) naming the unreadable images, if there are any: a
  // command that reads one disk must not go on as if they held none, since the
  // disks' numbers would then shift.
  void require_all_readable() const;

  const char* item_name() const { return session.item().name(); }
  const std::vector<zel_host::owned<zel::rwb>>& disks() const { return found; }

  // The disk that --disk `number` (counted from 1) chooses; with 0 (no --disk), the
  // only disk. Throws tool_error for a number out of range, or 0 with several disks.
  zel::rwb& chosen(std::size_t number) const;

  // The disk of chosen(number) once more, from a new pass over the item's streams: a
  // stream of its own, which another thread may read while chosen(number) is read.
  // Any thread.
  zel_host::owned<zel::rwb> chosen_again(std::size_t number) const;

  // A disk's name in messages: "disk 2 ('b.vhd')", by its number counted from 1.
  std::string disk_name(const zel::rwb& disk) const;

 private:
  const zel_host::loaded_module module;
  zel_host::collecting_log_sink log;
  zel_host::read_failure_log failures;
  const zel_host::disk_session session;
  const std::vector<zel_host::owned<zel::rwb>> found;
  const std::vector<zel_host::read_failure> unreadable_images;
};

// "reading 'b.vhd' failed at byte 1024: Input/output error".
std::string describe(const zel_host::read_failure& failure);

// The cause of a failed read of a disk, as its message ends:
// "Input/output error (reading byte 1024 of 'b.vhd')".
std::string describe_cause(const zel_host::read_failure& failure);

#endif  // ZEL_VHD_OPENED_IMAGES_HPP
