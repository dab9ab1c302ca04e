// The images that a host was given, opened with the module in one open() call: the
// disk item, its disks, the streams that readers borrow, and for every image that gave
// no disk, why. Every host of the project (zel-vhd and its mount, the NBD plugin and
// filter, the Python binding) opens its images here and reads its disks through what
// this hands out, so that they all follow one rule, tell one story when an image is
// left out, and call the module one thread at a time without a lock of their own.
#ifndef ZEL_HOST_SESSION_OPENED_SET_HPP
#define ZEL_HOST_SESSION_OPENED_SET_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/error.hpp"
#include "host/io/read_failure.hpp"
#include "host/owned.hpp"
#include "host/session/loaded_module.hpp"
#include "host/session/log_sinks.hpp"
#include "host/session/stream_pool.hpp"
#include "zel/item.hpp"
#include "zel/rwb.hpp"

namespace zel_host {

// One image as a host names it. `open` makes a new host stream over the image's bytes
// each time it is called; streams that fail a read record it in the log they are
// given (host/io/read_failure.hpp) under `name`, which is also their origin(). The
// image is opened once for the module and again for a look of the host's own (why an
// image was left out, the facts that `info` shows).
struct image_source {
  std::string name;
  std::function<owned<zel::rwb>(read_failure_log* failures)> open;
};

// Image sources over files, by path: file_stream::open(path).
std::vector<image_source> file_sources(const std::vector<std::string>& paths);

// What a look of the host's own finds in one image, without the module: why the
// module leaves it out (left_out_reason()), or, when a read failed on the way, the
// failure and its description (describe()) as the reason. No reason and no failure:
// the image passes every check that the host knows of, which the module accepts.
struct image_look {
  std::optional<std::string> reason;
  std::optional<read_failure> failure;
};

// Opens a new stream over `source` and looks at it. Throws what `source.open` throws
// (zel_host::error for a file that cannot be opened).
image_look look_at_image(const image_source& source);

// An image that gave no disk.
struct left_out_image {
  std::size_t index = 0;                // among the images named, from 0
  std::string name;                     // the image's name (its path, for a file)
  std::optional<read_failure> failure;  // set when reading it failed while it was probed
  std::string reason;                   // why, in words: the failure, or what the image holds
};

// A host that numbers its disks (disk N is the Nth image named) must not serve when any
// image gives no disk, since every later disk would then be served under the wrong
// number. `info`, which names each disk's image, reports what it finds instead.
enum class image_rule {
  serve_every_image,
  report_what_is_found,
};

// Thrown by opened_set when it cannot serve as its rule asks: what() names every image
// left out and why, joined by "; ": "reading 'b.vhd' failed at byte 1024: Input/output
// error" for a failed read, "'c.vhd' is left out: REASON" for the others; the whole is
// preceded by "no VHD image found: " when the module accepted none and no read failed.
class images_refused : public error {
 public:
  images_refused(const std::string& message, std::vector<left_out_image> images,
                 std::vector<std::string> module_log);

  // True when reading an image failed (the tool's exit code 3), false when the images
  // left out were read and hold no VHD that the module accepts (exit code 1).
  bool read_failed() const;
  const std::vector<left_out_image>& images() const { return refused; }
  // The module's log lines of its open(), as it wrote them (each ends with '\n').
  const std::vector<std::string>& module_log() const { return log; }

 private:
  std::vector<left_out_image> refused;
  std::vector<std::string> log;
};

// Threads: every member may be called from any thread, several at once. The module's
// open(), its enumerator's next() and the item's streams() are called here and nowhere
// else, each under the lock of every call into a module (loaded_module), as is the
// destruction of the item and its enumerator. Reads need no lock: each stream handed out
// is read by one thread at a time, and distinct streams may be read at once.
//
// Every stream handed out reads in units of 1 byte: the streams of a fixed image share
// their host stream's unit, so all of them must agree on it. The set holds the module
// until the last set of it goes; the streams from disk_again() must go first.
class opened_set {
 public:
  // Opens all of `images` with `module` in one open() call. Throws zel_host::error when
  // an image cannot be opened at all (a missing file), and images_refused when the
  // module accepts none of them, or, with serve_every_image, when any is left out.
  opened_set(std::shared_ptr<const loaded_module> module, std::vector<image_source> images,
             image_rule rule);
  ~opened_set();
  opened_set(const opened_set&) = delete;
  opened_set& operator=(const opened_set&) = delete;

  const std::vector<image_source>& images() const { return sources; }
  const std::string& item_name() const { return name; }

  // The disks found, in the order of their images: one stream each, for whoever reads
  // the set on one thread (the tool's commands, what a host looks at when it opens).
  const std::vector<owned<zel::rwb>>& disks() const { return found; }
  // The image of each disk: disk_images()[n] is the index of disk n's image.
  const std::vector<std::size_t>& disk_images() const { return images_of_disks; }
  // The images that gave no disk, in the order named (always empty with
  // serve_every_image, which throws instead).
  const std::vector<left_out_image>& left_out() const { return missing; }
  // The module's log lines of its open(), as it wrote them (each ends with '\n').
  const std::vector<std::string>& module_log() const { return log.lines(); }

  // A new, independent stream over disk `disk` (from 0), from a new pass over the
  // item's streams, which another thread may read while the others are read. Throws
  // zel_host::error when the item gives no such stream.
  owned<zel::rwb> disk_again(std::size_t disk) const;

  // A stream of disk `disk` (from 0) lent to the caller until the borrowed object goes:
  // one of the disk's pool (host/session/stream_pool.hpp), made with disk_again() when
  // every stream made is lent. Throws what disk_again() throws.
  stream_pool::borrowed borrow(std::size_t disk) const { return pools.at(disk)->borrow(); }

  // A new host stream over image `image` (from 0), for a look of the host's own.
  owned<zel::rwb> open_image(std::size_t image) const;

 private:
  // The module's open(), its item and the first pass over the item's streams, under the
  // lock. Throws rejected when the module accepts none of the images.
  void open_disks();
  // Ends the pools, the disks and, under the lock, the item and its enumerator.
  void release() noexcept;

  // Members are released in the reverse of their order here: the pools and the disks,
  // then (in the destructor, under the lock) the item and its enumerator, then the
  // failure log, the log, the sources and last the module, as the module requires.
  const std::shared_ptr<const loaded_module> module;
  std::vector<image_source> sources;
  collecting_log_sink log;
  mutable read_failure_log failures;
  owned<zel::enumerator<zel::item>> items;
  owned<zel::item> item;
  std::string name;
  std::vector<owned<zel::rwb>> found;
  std::vector<std::size_t> images_of_disks;
  std::vector<left_out_image> missing;
  std::vector<std::unique_ptr<stream_pool>> pools;
};

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_OPENED_SET_HPP
