/*
 * Opens the whole image set through the module, then gathers each disk's size, names, layout and
 * runs once in the constructor, so later calls only look up stored facts or borrow a stream.
 */
#include "served_disks.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "host/layout/file_extents.hpp"
#include "host/text/printable.hpp"

namespace {

// "/srv/images/a.vhd" -> "a.vhd".
std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // A path without a slash is already a bare name and comes back whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

served_disks::served_disks(const std::string& module_path, const std::vector<std::string>& images)
    : set(std::make_shared<const zel_host::loaded_module>(module_path),
          zel_host::file_sources(images), zel_host::image_rule::serve_every_image) {
  for (std::size_t disk = 0; disk < set.disks().size(); ++disk) {
    const std::string& image = set.images()[set.disk_images()[disk]].name;
    // Values follow the field order of disk_facts; the runs start empty because they are derived
    // from the layout stored here.
    disk_facts facts{set.disks()[disk]->size(),
                     image,
                     zel_host::printable(base_name(image)),
                     zel_host::read_image_layout(*set.open_image(set.disk_images()[disk])),
                     {}};
    // Stays empty for an image with a table, and disk_runs() then gets a null pointer.
    std::optional<std::vector<zel_host::file_extent>> file_data;
    if (!facts.layout.has_table()) {
      file_data = zel_host::file_data_extents(image, facts.layout.file_size);
    }
    facts.runs = zel_host::disk_runs(facts.layout, file_data ? &*file_data : nullptr);
    disks.push_back(std::move(facts));
  }
}
