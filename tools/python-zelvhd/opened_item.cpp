#include "opened_item.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "host/io/first_unreadable.hpp"
#include "host/layout/file_extents.hpp"
#include "host/layout/refused_read.hpp"
#include "host/layout/stored_bytes.hpp"
#include "host/quoted.hpp"
#include "python_finalizing.hpp"

namespace zel_python {

namespace {

// The largest piece handed to one read() of a disk stream, whose count is 32 bits.
constexpr std::size_t largest_read = std::size_t{1} << 30;

// Why a read of `count` bytes at `offset` failed, found by reading it again piece by
// piece: the host file's failure when one was recorded, and what a Python file object did.
read_error failure_of(std::size_t disk, zel::rwb& stream, const zel_host::image_layout& layout,
                      std::uint64_t offset, std::uint32_t count) {
  forget_python_problem();
  const zel_host::unreadable_at unreadable = zel_host::first_unreadable(stream, offset, count);
  read_error error;
  error.disk = disk;
  const char* origin = stream.origin();
  error.origin = origin != nullptr ? origin : "";
  error.offset = unreadable.position;
  error.disk_size = stream.size();
  error.reason = zel_host::refused_read_cause(unreadable.cause, &layout, unreadable.position);
  if (unreadable.cause) {
    const zel_host::read_failure& cause = *unreadable.cause;
    const std::optional<python_problem> problem = last_python_problem();
    if (problem && problem->failure.path == cause.path && problem->failure.offset == cause.offset) {
      error.reason += " (" + problem->what + ")";
    }
  }
  error.message = "reading disk " + std::to_string(disk + 1) +
                  (error.origin.empty() ? "" : " (" + zel_host::quoted(error.origin) + ")") +
                  " failed at byte offset " + std::to_string(error.offset) + " of " +
                  std::to_string(error.disk_size) + ": " + error.reason;
  return error;
}

}  // namespace

opened_item::opened_item(std::shared_ptr<const zel_host::loaded_module> module,
                         std::vector<zel_host::image_source> images,
                         const std::vector<bool>& on_files)
    : set(std::make_unique<zel_host::opened_set>(std::move(module), std::move(images),
                                                 zel_host::image_rule::serve_every_image)),
      name(set->item_name()) {
  for (std::size_t disk = 0; disk < set->disks().size(); ++disk) {
    zel::rwb& stream = *set->disks()[disk];
    disk_facts found;
    if (const char* origin = stream.origin()) found.origin = origin;
    found.size = stream.size();
    found.native_unit = stream.native_unit();
    found.table = zel_host::read_partition_table(stream);
    const std::size_t image = set->disk_images()[disk];
    const zel_host::owned<zel::rwb> file = set->open_image(image);
    found.image = zel_host::read_image_facts(*file, false);
    found.layout = zel_host::read_image_layout(*file);
    std::optional<std::vector<zel_host::file_extent>> file_data;
    if (!found.layout.has_table() && on_files.at(image)) {
      file_data = zel_host::file_data_extents(set->images()[image].name, found.layout.file_size);
    }
    found.runs = zel_host::disk_runs(found.layout, file_data ? &*file_data : nullptr);
    found.check = zel_host::check_layout(found.layout, std::time(nullptr));
    if (found.image.facts && found.image.facts->dynamic_header) {
      zel_host::count_stored_bytes(found.layout, found.runs, *found.image.facts->dynamic_header);
    }
    facts.push_back(std::move(found));
  }
}

opened_item::~opened_item() {
  // A Python file object's streams take the GIL as they go, and whoever holds the
  // module's lock may be waiting for it: never wait for the lock with the GIL held.
  if (PyGILState_Check() != 0 && !python_is_finalizing()) {
    const pybind11::gil_scoped_release no_gil;
    set.reset();
  } else {
    set.reset();
  }
}

void opened_item::read(std::size_t disk, std::uint64_t offset, void* buffer,
                       std::size_t count) const {
  const zel_host::stream_pool::borrowed stream = set->borrow(disk);
  auto* out = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    const auto piece = static_cast<std::uint32_t>(std::min(count, largest_read));
    if (!stream->read(offset, out, piece)) {
      throw failure_of(disk, *stream, facts[disk].layout, offset, piece);
    }
    offset += piece;
    out += piece;
    count -= piece;
  }
}

}  // namespace zel_python
