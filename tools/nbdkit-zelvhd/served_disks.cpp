#include "served_disks.hpp"

#include "host/error.hpp"
#include "host/session/stream_open_info.hpp"

namespace {

zel_host::disk_session open_session(const zel_host::loaded_module& module,
                                    const std::vector<std::string>& images,
                                    zel_host::collecting_log_sink& log) {
  try {
    return zel_host::disk_session(module, zel_host::open_files(images), &log);
  } catch (const zel_host::rejected&) {
    std::string message = "no VHD image found: the module accepted none of";
    for (const std::string& image : images) message += " '" + image + "'";
    for (std::string line : log.lines()) {  // the module's reason
      while (!line.empty() && line.back() == '\n') line.pop_back();
      message += "; " + line;
    }
    throw zel_host::rejected(message);
  }
}

}  // namespace

served_disks::served_disks(const std::string& module_path, const std::vector<std::string>& images)
    : module(module_path), session(open_session(module, images, log)) {
  for (const zel_host::owned<zel::rwb>& disk : session.disks()) {
    const char* origin = disk->origin();
    disks.push_back({disk->size(), origin != nullptr ? origin : ""});
  }
}

zel_host::owned<zel::rwb> served_disks::open_stream(std::size_t disk) const {
  zel_host::owned<zel::rwb> stream = session.disk(disk);
  stream->set_unit(1);
  return stream;
}
