/*
 * Reads one image's layout over a newly opened stream and derives the disk's runs from it,
 * stopping early when the layout cannot be read.
 */
#include "commands/disk_look.hpp"

#include <optional>

#include "host/layout/file_extents.hpp"

disk_look look_at_disk(const zel_host::opened_set& set, std::size_t disk, bool file_holes) {
  const std::size_t image = set.disk_images()[disk];
  disk_look look{zel_host::read_image_layout(*set.open_image(image)), {}};
  if (look.layout.failure) return look;
  std::optional<std::vector<zel_host::file_extent>> file_data;
  // The file's own extents matter only to an image without a table.
  if (file_holes && !look.layout.has_table()) {
    file_data = zel_host::file_data_extents(set.images()[image].name, look.layout.file_size);
  }
  look.runs = zel_host::disk_runs(look.layout, file_data ? &*file_data : nullptr);
  return look;
}
