// One zelvhd.open(): the images opened with the module (host/session/opened_set.hpp) and
// what open() finds of each disk. Whoever holds an opened_item may read every disk of
// it, from any thread.
#ifndef ZEL_PYTHON_OPENED_ITEM_HPP
#define ZEL_PYTHON_OPENED_ITEM_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/layout/disk_runs.hpp"
#include "host/layout/image_layout.hpp"
#include "host/layout/layout_check.hpp"
#include "host/partitions/partition_table.hpp"
#include "host/session/image_facts.hpp"
#include "host/session/loaded_module.hpp"
#include "host/session/opened_set.hpp"
#include "python_file_source.hpp"

namespace zel_python {

// What open() finds of each disk, once: what `info` shows.
struct disk_facts {
  std::optional<std::string> origin;
  std::uint64_t size = 0;
  std::uint32_t native_unit = 0;
  zel_host::partition_table table;
  zel_host::image_facts_look image;  // what the image file says of itself
  // The host's own look at the image: its layout, the disk's runs from it (a fixed image
  // on a file split by the file's holes), and what `zel-vhd check` finds in it.
  zel_host::image_layout layout;
  std::vector<zel_host::disk_run> runs;
  zel_host::layout_check check;
};

// A read of a disk that failed: which disk, from which byte, and why.
struct read_error {
  std::size_t disk = 0;  // from 0
  std::string origin;    // the disk's origin, or "" when it has none
  std::uint64_t offset = 0;
  std::uint64_t disk_size = 0;
  // describe() of the file's failure ("reading 'a.vhd' failed at ..."), or why the
  // image's layout keeps the module from the byte (host/layout/refused_read.hpp).
  std::string reason;
  std::string message;  // the whole sentence
};

class opened_item {
 public:
  // Opens `images` with `module` in one open(), every image giving a disk or none being
  // served; `on_files[n]` says that image n is a file of the system, named by its path,
  // whose holes can be asked for. Throws what opened_set throws. Call it without the GIL: the
  // module's lock is taken, and whoever holds it may wait for the GIL (a Python file object's
  // reads).
  opened_item(std::shared_ptr<const zel_host::loaded_module> module,
              std::vector<zel_host::image_source> images, const std::vector<bool>& on_files);
  // Ends the set, which takes the module's lock; takes no GIL itself, and lets go of it
  // when the caller holds it.
  ~opened_item();
  opened_item(const opened_item&) = delete;
  opened_item& operator=(const opened_item&) = delete;

  const std::string& item_name() const { return name; }
  const std::vector<disk_facts>& disks() const { return facts; }

  // Bytes [offset, offset + count) of disk `disk` into `buffer`, all of them or none: the
  // range must lie within the disk. Throws read_error when a read fails (the buffer then
  // holds no defined bytes). Any thread, several at once; call it without the GIL.
  void read(std::size_t disk, std::uint64_t offset, void* buffer, std::size_t count) const;

 private:
  std::unique_ptr<zel_host::opened_set> set;
  std::string name;
  std::vector<disk_facts> facts;
};

}  // namespace zel_python

#endif  // ZEL_PYTHON_OPENED_ITEM_HPP
