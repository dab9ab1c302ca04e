#include "served_disks.hpp"

#include <memory>

#include "host/text/printable.hpp"

namespace {

// "/srv/images/a.vhd" -> "a.vhd".
std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

served_disks::served_disks(const std::string& module_path, const std::vector<std::string>& images)
    : set(std::make_shared<const zel_host::loaded_module>(module_path),
          zel_host::file_sources(images), zel_host::image_rule::serve_every_image) {
  for (std::size_t disk = 0; disk < set.disks().size(); ++disk) {
    const std::string& image = set.images()[set.disk_images()[disk]].name;
    disks.push_back({set.disks()[disk]->size(), image, zel_host::printable(base_name(image))});
  }
}
