/*
 * Opens a list of image sources as one module session and pairs each disk with the image it came
 * from. open_session() opens the streams and turns the module's rejection into images_refused; the
 * constructor then takes one pass of disks and walks it beside the sources to find the images that
 * gave none. left_out_of() finds the reason for each of those. `sources`, `log` and `failures`
 * must be constructed before `session`, because open_session() uses all three.
 */
#include "host/session/image_set.hpp"

#include <algorithm>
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
  // The lookup is by name alone, so two sources of the same name get the same answer.
  image.failure = failures.failure_of(image.name);
  if (image.failure) {
    image.reason = describe(*image.failure);
  } else {
    // A log of its own tells a failure of this second look from those recorded while the module
    // probed the image.
    read_failure_log second_look;
    owned<zel::rwb> stream = sources[index].open(&second_look);
    image.reason = left_out_reason(*stream).value_or(
        "it holds no VHD image that the module accepts, though its footer passes the checks "
        "that the host knows of");
    // A read that failed during the look overrides the reason just found, which may rest on data
    // that never arrived.
    if (auto failure = second_look.failure_of(image.name)) {
      image.failure = failure;
      image.reason = describe(*failure);
    }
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

disk_session open_session(const loaded_module& module, const std::vector<image_source>& sources,
                          collecting_log_sink& log, read_failure_log& failures) {
  std::vector<owned<zel::rwb>> streams;
  streams.reserve(sources.size());
  // The streams keep the order of the sources, on which the pairing in image_set's constructor
  // depends.
  for (const image_source& source : sources) streams.push_back(source.open(&failures));
  try {
    // A disk_session holds a mutex and cannot be moved, so it has to be constructed directly in
    // the return statement. Exceptions other than `rejected` pass through unchanged.
    return disk_session(module, stream_open_info::make(std::move(streams)), &log);
  } catch (const rejected&) {
    std::vector<left_out_image> images = all_left_out(sources, failures);
    const bool read_failed = std::any_of(images.begin(), images.end(),
                                         [](const left_out_image& image) { return image.failure; });
    // A failed read is the reason to give; otherwise the images were read and hold none.
    const std::string message = (read_failed ? "" : "no VHD image found: ") + refusal_text(images);
    // The message must be complete by now, since the images are moved into the exception.
    throw images_refused(message, std::move(images), log.lines());
  }
}

}  // namespace

std::vector<image_source> file_sources(const std::vector<std::string>& paths) {
  std::vector<image_source> sources;
  for (const std::string& path : paths) {
    // The path is captured by copy, so a source stays usable after `paths` is gone.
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

image_set::image_set(const loaded_module& module, std::vector<image_source> images, image_rule rule)
    : sources(std::move(images)),
      session(open_session(module, sources, log, failures)),
      found(session.disks()) {
  // The module keeps the order of the images, so walking both lists together pairs
  // each disk with the image it came from.
  std::size_t next_disk = 0;
  // With images a, b and c and disks from a and c, b does not match the second disk, so it goes to
  // `missing` while `next_disk` stays at 1. Then c matches, and `images_of_disks` holds 0 and 2.
  for (std::size_t index = 0; index < sources.size(); ++index) {
    // Once the disks run out, or when a disk has no origin, the null makes the image count as left
    // out.
    const char* origin = next_disk < found.size() ? found[next_disk]->origin() : nullptr;
    if (origin != nullptr && sources[index].name == origin) {
      images_of_disks.push_back(index);
      ++next_disk;
    } else {
      missing.push_back(left_out_of(sources, index, failures));
    }
  }
  // Without this rule the set is still built, and the images left out stay listed in `missing`.
  if (rule == image_rule::serve_every_image && !missing.empty()) {
    throw images_refused(refusal_text(missing), missing, log.lines());
  }
}

owned<zel::rwb> image_set::open_image(std::size_t image) const {
  // An index past the last source throws std::out_of_range.
  return sources.at(image).open(&failures);
}

}  // namespace zel_host
