#include "host/session/opened_set.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "host/io/file_stream.hpp"
#include "host/quoted.hpp"
#include "host/session/left_out_reason.hpp"
#include "host/session/stream_open_info.hpp"

namespace zel_host {

namespace {

std::string refusal_text(const std::vector<left_out_image>& images) {
  std::string message;
  for (const left_out_image& image : images) {
    if (!message.empty()) message += "; ";
    // A failure's description names the file already.
    message += image.failure ? image.reason : quoted(image.name) + " is left out: " + image.reason;
  }
  return message;
}

// Why image `index` gave no disk: the read that failed while the module probed it, or
// else what a look of our own finds in it.
left_out_image left_out_of(const std::vector<image_source>& sources, std::size_t index,
                           const read_failure_log& failures) {
  left_out_image image;
  image.index = index;
  image.name = sources[index].name;
  image.failure = failures.failure_of(image.name);
  if (image.failure) {
    image.reason = describe(*image.failure);
  } else {
    image_look look = look_at_image(sources[index]);
    image.failure = std::move(look.failure);
    image.reason = look.reason.value_or(
        "it holds no VHD image that the module accepts, though its footer passes the checks "
        "that the host knows of");
  }
  return image;
}

std::vector<left_out_image> all_left_out(const std::vector<image_source>& sources,
                                         const read_failure_log& failures) {
  std::vector<left_out_image> images;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    images.push_back(left_out_of(sources, index, failures));
  }
  return images;
}

// The first `count` disks of a new pass over the item's streams (all of them without a
// count), each reading in bytes; the pass's enumerator goes before this returns, as the
// item requires. The caller holds the lock of module calls.
std::vector<owned<zel::rwb>> pass_over(zel::item& item, std::optional<std::size_t> count) {
  const owned<zel::enumerator<zel::rwb>> streams = own(item.streams());
  if (!streams) throw error("the disk item gave no streams");
  std::vector<owned<zel::rwb>> disks;
  while (!count || disks.size() < *count) {
    owned<zel::rwb> stream = own(streams->next());
    if (!stream) break;
    stream->set_unit(1);
    disks.push_back(std::move(stream));
  }
  return disks;
}

}  // namespace

image_look look_at_image(const image_source& source) {
  read_failure_log failures;
  image_look look;
  {
    owned<zel::rwb> stream = source.open(&failures);
    look.reason = left_out_reason(*stream);
  }
  look.failure = failures.failure_of(source.name);
  if (look.failure) look.reason = describe(*look.failure);
  return look;
}

std::vector<image_source> file_sources(const std::vector<std::string>& paths) {
  std::vector<image_source> sources;
  for (const std::string& path : paths) {
    sources.push_back({path, [path](read_failure_log* failures) -> owned<zel::rwb> {
                         return file_stream::open(path, failures);
                       }});
  }
  return sources;
}

images_refused::images_refused(const std::string& message, std::vector<left_out_image> images,
                               std::vector<std::string> module_log)
    : error(message), refused(std::move(images)), log(std::move(module_log)) {}

bool images_refused::read_failed() const {
  return std::any_of(refused.begin(), refused.end(),
                     [](const left_out_image& image) { return image.failure.has_value(); });
}

opened_set::opened_set(std::shared_ptr<const loaded_module> module,
                       std::vector<image_source> images, image_rule rule)
    : module(std::move(module)), sources(std::move(images)) {
  try {
    open_disks();
    // The module keeps the order of the images, so walking both lists together pairs
    // each disk with the image it came from.
    std::size_t next_disk = 0;
    for (std::size_t index = 0; index < sources.size(); ++index) {
      const char* origin = next_disk < found.size() ? found[next_disk]->origin() : nullptr;
      if (origin != nullptr && sources[index].name == origin) {
        images_of_disks.push_back(index);
        ++next_disk;
      } else {
        missing.push_back(left_out_of(sources, index, failures));
      }
    }
    if (rule == image_rule::serve_every_image && !missing.empty()) {
      throw images_refused(refusal_text(missing), missing, log.lines());
    }
    for (std::size_t disk = 0; disk < found.size(); ++disk) {
      pools.push_back(std::make_unique<stream_pool>([this, disk] { return disk_again(disk); }));
    }
  } catch (const rejected&) {
    release();  // with the streams offered, before the images are looked at again
    std::vector<left_out_image> images = all_left_out(sources, failures);
    const bool read_failed = std::any_of(images.begin(), images.end(),
                                         [](const left_out_image& image) { return image.failure; });
    // A failed read is the reason to give; otherwise the images were read and hold none.
    const std::string message = (read_failed ? "" : "no VHD image found: ") + refusal_text(images);
    throw images_refused(message, std::move(images), log.lines());
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    release();
    throw;
  }
}

opened_set::~opened_set() { release(); }

void opened_set::open_disks() {
  const std::lock_guard<std::recursive_mutex> one_at_a_time(loaded_module::calls());
  std::vector<owned<zel::rwb>> streams;
  streams.reserve(sources.size());
  for (const image_source& source : sources) streams.push_back(source.open(&failures));
  items = module->open(stream_open_info::make(std::move(streams)), &log);
  if (!items) throw rejected("the module accepted none of the files offered");
  item = own(items->next());
  if (!item) throw rejected("the module yielded no disk item");
  const char* item_name = item->name();
  name = item_name != nullptr ? item_name : "";
  found = pass_over(*item, std::nullopt);
}

void opened_set::release() noexcept {
  pools.clear();
  found.clear();
  const std::lock_guard<std::recursive_mutex> one_at_a_time(loaded_module::calls());
  item.reset();
  items.reset();
}

owned<zel::rwb> opened_set::disk_again(std::size_t disk) const {
  std::vector<owned<zel::rwb>> pass;
  {
    const std::lock_guard<std::recursive_mutex> one_at_a_time(loaded_module::calls());
    pass = pass_over(*item, disk + 1);
  }
  if (pass.size() <= disk) throw error("the disk item gave fewer streams than before");
  return std::move(pass[disk]);
}

owned<zel::rwb> opened_set::open_image(std::size_t image) const {
  return sources.at(image).open(&failures);
}

}  // namespace zel_host
