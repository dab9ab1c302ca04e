// nbdkit-zelvhd-filter.so: serves the virtual disk of a VHD image that lies in the data of
// the plugin below (a web server through curl, a file in a tar archive or an xz file, a
// file over ssh), reading it through the zel_vhd module, which it loads at run time like
// any other host.
//
//   nbdkit --filter=zelvhd PLUGIN [PLUGIN PARAMETERS...] [module=PATH]
//          [zelvhd-memory=SIZE] [zelvhd-window=SIZE] [zelvhd-contexts=N]
//
// Each connection's export below is one image. The filter opens it when the connection
// is made ready (prepare), before the client is told the export's size; an export that
// holds no VHD image the module serves fails the client's open with the reason, and the
// server goes on serving. The disk is read-only.
//
// The module is loaded once, in get_ready(), so that a module that cannot be loaded
// fails nbdkit's start, before it forks; it starts no threads, so the serving process
// keeps it after the fork. Each connection's read-ahead cache starts its threads when
// the connection is made ready.
#include <nbdkit-filter.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend_stream.hpp"
#include "block_status.hpp"
#include "failed_read.hpp"
#include "host/io/read_failure.hpp"
#include "host/io/remote/readahead_cache.hpp"
#include "host/layout/disk_runs.hpp"
#include "host/layout/image_layout.hpp"
#include "host/layout/read_order.hpp"
#include "host/session/loaded_module.hpp"
#include "host/session/module_search.hpp"
#include "host/session/opened_set.hpp"
#include "host/session/stream_pool.hpp"
#include "nbdkit_calls.hpp"
#include "plugin_below.hpp"
#include "readahead_parameters.hpp"
#include "servable_size.hpp"

namespace {

using zel_nbdkit::log_debug;
using zel_nbdkit::log_error;
using zel_nbdkit::reporting_errors;

// Each connection reads below through a read-ahead cache of its own
// (host/io/remote/readahead_cache.hpp, docs/nbd.md), whose lanes are the connection's
// context of the plugin below and up to zelvhd-contexts more (plugin_below.hpp): only
// where the thread model lets connections run at once (serialize_requests or parallel),
// since the further contexts are then as many more connections to the plugin.
readahead_parameters readahead;                   // from the parameters
zel_host::readahead_settings readahead_settings;  // from them, in config_complete()

std::string module_parameter;  // empty: the default module
// From get_ready() to cleanup(), and for as long as a connection's set holds it.
std::shared_ptr<const zel_host::loaded_module> module;
int thread_model = NBDKIT_THREAD_MODEL_SERIALIZE_CONNECTIONS;  // nbdkit's, from get_ready()

std::string default_module() {
  // The shared object holding this function is the filter itself.
  return zel_host::default_module_path(
      {zel_host::directory_of_loaded_object(reinterpret_cast<const void*>(&default_module)),
       ZEL_NBDKIT_BUILD_FILTER_DIR, ZEL_NBDKIT_FILTER_INSTALL_DIR},
      "name one with module=PATH");
}

// What one NBD connection serves: the image in its export below, read through a cache
// of its own, opened with the module; its requests borrow the streams of the image's
// disk from the set. The filter's own look at the image's layout, read through the same
// cache when the connection is made ready, gives the disk's runs for block status and
// why a byte the module refuses cannot be read. Members go in the reverse of their
// order: the set, the cache.
struct connection {
  std::string name;  // how messages name the image: its export's name
  std::string export_name;
  nbdkit_backend* backend = nullptr;  // the plugin below, for more contexts of it
  // From prepare(); closed by finalize(), which ends its use of the plugin below.
  std::shared_ptr<zel_host::readahead_cache> cache;
  std::unique_ptr<zel_host::opened_set> images;
  std::uint64_t size = 0;
  zel_host::image_layout layout;
  std::vector<zel_host::disk_run> runs;
};

// A SIZE as nbdkit reads sizes ("64M", "1G"); false when nbdkit has said why not.
bool parse_size(const char* value, std::uint64_t& size) {
  const std::int64_t parsed = nbdkit_parse_size(value);
  if (parsed == -1) return false;
  size = static_cast<std::uint64_t>(parsed);
  return true;
}

int zelvhd_config(nbdkit_next_config* next, nbdkit_backend* nxdata, const char* key,
                  const char* value) {
  return reporting_errors(-1, [&] {
    if (std::strcmp(key, "module") == 0) {
      module_parameter = zel_nbdkit::absolute_path(value);
      return module_parameter.empty() ? -1 : 0;
    }
    if (std::strcmp(key, "zelvhd-memory") == 0) {
      return parse_size(value, readahead.memory) ? 0 : -1;
    }
    if (std::strcmp(key, "zelvhd-window") == 0) {
      std::uint64_t window = 0;
      if (!parse_size(value, window)) return -1;
      readahead.window = window;
      return 0;
    }
    if (std::strcmp(key, "zelvhd-contexts") == 0) {
      unsigned contexts = 0;
      if (nbdkit_parse_unsigned(key, value, &contexts) == -1) return -1;
      readahead.contexts = contexts;
      return 0;
    }
    return next(nxdata, key, value);
  });
}

int zelvhd_config_complete(nbdkit_next_config_complete* next, nbdkit_backend* nxdata) {
  return reporting_errors(-1, [&] {
    readahead_settings = readahead_settings_for(readahead);
    return next(nxdata);
  });
}

int zelvhd_get_ready(int model) {
  thread_model = model;
  return reporting_errors(-1, [] {
    const std::string path = module_parameter.empty() ? default_module() : module_parameter;
    module = std::make_shared<const zel_host::loaded_module>(path);
    log_debug("zelvhd: module '%s'", path.c_str());
    return 0;
  });
}

void zelvhd_cleanup(nbdkit_backend*) { module.reset(); }

void* zelvhd_open(nbdkit_next_open* next, nbdkit_context* context, int, const char* exportname,
                  int) {
  // The plugin below is only read, whatever the client asked for.
  if (next(context, 1, exportname) == -1) return nullptr;
  return reporting_errors<void*>(nullptr, [&]() -> void* {
    auto opened = std::make_unique<connection>();
    opened->name = *exportname == '\0' ? "the default export" : exportname;
    opened->export_name = exportname;
    opened->backend = nbdkit_context_get_backend(context);
    return opened.release();
  });
}

void zelvhd_close(void* handle) { delete static_cast<connection*>(handle); }

// Read-ahead follows the image's layout (host/layout/read_order.hpp): a dynamic image's
// stored blocks in the disk's order, wherever the file holds them, and nothing of what
// it does not store, nor a fixed image's file holes that block status tells clients of.
// Without a layout (a read failed), it reads the file in order.
void follow_layout(connection& opened) {
  if (opened.layout.failure) return;
  std::vector<zel_host::byte_range> order = zel_host::image_read_order(opened.layout, opened.runs);
  log_debug("zelvhd: %s: read-ahead follows %zu ranges of the file", opened.name.c_str(),
            order.size());
  if (!order.empty()) opened.cache->set_plan(std::move(order));
}

// Ends the cache's use of the plugin below: its fetches, its threads, its contexts.
void close_cache(connection& opened) {
  if (!opened.cache) return;
  const zel_host::readahead_statistics done = opened.cache->statistics();
  log_debug("zelvhd: %s: %" PRIu64 " fetches of %" PRIu64 " bytes in all (%" PRIu64
            " failed) on %zu contexts; widest window %" PRIu64 ", %" PRIu64 " bytes held at most",
            opened.name.c_str(), done.fetches, done.bytes_fetched, done.failed_fetches,
            done.lanes_open, done.widest_window, done.peak_bytes_held);
  opened.cache->close();
}

// nbdkit gives a connection one context of its own; more can only be shared ones, which
// a plugin cannot tell apart by export name. So only a connection to the default export
// has more (plugin_below.hpp keeps only those of the same size).
std::size_t more_contexts(const connection& opened) {
  if (thread_model < NBDKIT_THREAD_MODEL_SERIALIZE_REQUESTS || !opened.export_name.empty()) {
    return 0;
  }
  return readahead.contexts;
}

// The ranges of the data below that hold data, as the plugin below tells them (the file
// plugin: the file's holes are not data); nullopt when it cannot tell. A fixed image's
// disk is its file's bytes, whose holes read as zeros.
std::optional<std::vector<zel_host::file_extent>> data_below(nbdkit_next* next,
                                                             std::uint64_t size) {
  if (next->can_extents(next) != 1) return std::nullopt;
  std::vector<zel_host::file_extent> data;
  std::uint64_t at = 0;
  while (at < size) {
    const std::unique_ptr<nbdkit_extents, void (*)(nbdkit_extents*)> found(
        nbdkit_extents_new(at, size), nbdkit_extents_free);
    if (!found) return std::nullopt;
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - at, 1u << 30));
    int error = 0;
    if (next->extents(next, count, at, 0, found.get(), &error) == -1) return std::nullopt;
    const std::size_t extents = nbdkit_extents_count(found.get());
    if (extents == 0) return std::nullopt;
    for (std::size_t index = 0; index < extents; ++index) {
      const nbdkit_extent extent = nbdkit_get_extent(found.get(), index);
      if ((extent.type & NBDKIT_EXTENT_HOLE) == 0) {
        if (!data.empty() && data.back().start + data.back().length == extent.offset) {
          data.back().length += extent.length;
        } else {
          data.push_back({extent.offset, extent.length});
        }
      }
      at = extent.offset + extent.length;
    }
  }
  return data;
}

int zelvhd_prepare(nbdkit_next* next, void* handle, int) {
  auto& opened = *static_cast<connection*>(handle);
  const int result = reporting_errors(-1, [&] {
    const std::int64_t size = next->get_size(next);
    if (size == -1) return -1;
    // Asked before the cache starts: from then on its first lane alone calls `next`,
    // and a plugin that serves one request at a time must not see two at once.
    const std::optional<std::vector<zel_host::file_extent>> file_data =
        data_below(next, static_cast<std::uint64_t>(size));
    opened.cache = std::make_shared<zel_host::readahead_cache>(
        std::make_unique<plugin_below>(next, opened.backend, static_cast<std::uint64_t>(size),
                                       more_contexts(opened), opened.name),
        readahead_settings);
    std::vector<zel_host::image_source> sources;
    sources.push_back(
        {opened.name,
         [cache = opened.cache, name = opened.name](zel_host::read_failure_log* failures) {
           return zel_host::owned<zel::rwb>(backend_stream::open(cache, name, failures).release());
         }});
    opened.images = std::make_unique<zel_host::opened_set>(module, std::move(sources),
                                                           zel_host::image_rule::serve_every_image);
    opened.size = opened.images->disks().at(0)->size();
    const std::string too_large = unservable_size(opened.name, opened.size);
    if (!too_large.empty()) throw zel_host::error(too_large);
    opened.layout = zel_host::read_image_layout(*opened.images->open_image(0));
    opened.runs = zel_host::disk_runs(
        opened.layout, file_data && !opened.layout.has_table() ? &*file_data : nullptr);
    log_debug("zelvhd: %s holds a disk of %" PRIu64 " bytes", opened.name.c_str(), opened.size);
    follow_layout(opened);
    return 0;
  });
  // nbdkit calls finalize() only after a prepare() that succeeded.
  if (result != 0) close_cache(opened);
  return result;
}

int zelvhd_finalize(nbdkit_next*, void* handle) {
  close_cache(*static_cast<connection*>(handle));
  return 0;
}

int64_t zelvhd_get_size(nbdkit_next*, void* handle) {
  return static_cast<int64_t>(static_cast<connection*>(handle)->size);
}

// The plugin's constraints are those of the image's bytes, not of the disk: the disk
// takes requests of any size and alignment.
int zelvhd_block_size(nbdkit_next*, void*, uint32_t* minimum, uint32_t* preferred,
                      uint32_t* maximum) {
  *minimum = *preferred = *maximum = 0;
  return 0;
}

int zelvhd_no(nbdkit_next*, void*) { return 0; }
int zelvhd_yes(nbdkit_next*, void*) { return 1; }
int zelvhd_can_zero(nbdkit_next*, void*) { return NBDKIT_ZERO_NONE; }
int zelvhd_can_fua(nbdkit_next*, void*) { return NBDKIT_FUA_NONE; }
int zelvhd_can_cache(nbdkit_next*, void*) { return NBDKIT_CACHE_NONE; }
// Connections read the same bytes below only if the plugin says that its connections
// see one another's data.
int zelvhd_can_multi_conn(nbdkit_next* next, void*) { return next->can_multi_conn(next); }

int zelvhd_pread(nbdkit_next*, void* handle, void* buffer, uint32_t count, uint64_t offset,
                 uint32_t, int* err) {
  auto& opened = *static_cast<connection*>(handle);
  const int result = reporting_errors(-1, [&] {
    const zel_host::stream_pool::borrowed stream = opened.images->borrow(0);
    zel_host::forget_read_failure();
    if (stream->read(offset, buffer, count)) return 0;
    const failed_read failed = explain_failed_read(*stream, offset, count, &opened.layout);
    log_error("zelvhd: %s: %s", opened.name.c_str(), failed.account.c_str());
    *err = failed.error_number;
    return -1;
  });
  if (result != 0 && *err == 0) *err = EIO;
  return result;
}

// From the runs of the image, looked at once when the connection was made ready
// (block_status.hpp): nothing is fetched from below.
int zelvhd_extents(nbdkit_next*, void* handle, uint32_t count, uint64_t offset, uint32_t flags,
                   struct nbdkit_extents* extents, int* err) {
  auto& opened = *static_cast<connection*>(handle);
  const int result = reporting_errors(-1, [&] {
    for (const status_extent& extent :
         status_extents(opened.runs, offset, count, (flags & NBDKIT_FLAG_REQ_ONE) != 0)) {
      const std::uint32_t type =
          (extent.hole ? NBDKIT_EXTENT_HOLE : 0) | (extent.zero ? NBDKIT_EXTENT_ZERO : 0);
      if (nbdkit_add_extent(extents, extent.offset, extent.length, type) == -1) {
        *err = errno;
        return -1;
      }
    }
    return 0;
  });
  if (result != 0 && *err == 0) *err = EIO;
  return result;
}

nbdkit_filter make_filter() {
  nbdkit_filter filter{};
  filter.name = "zelvhd";
  filter.longname = "zel_vhd: the VHD image below, through the zel_vhd module";
  filter.description =
      "Serves the virtual disk of the VHD image (fixed or dynamic) that the plugin below "
      "holds, read-only.";
  filter.config = zelvhd_config;
  filter.config_complete = zelvhd_config_complete;
  filter.config_help =
      "module=PATH          The zel_vhd module (default: the one built or installed with "
      "the filter).\n"
      "zelvhd-memory=SIZE   Read-ahead buffers of each connection at most (default 64M).\n"
      "zelvhd-window=SIZE   Bytes fetched ahead of the reads at most (default 3/4 of the "
      "memory; 0: none).\n"
      "zelvhd-contexts=N    Contexts of the plugin below beside each connection's own, "
      "fetching at once (default 7).";
  filter.get_ready = zelvhd_get_ready;
  filter.cleanup = zelvhd_cleanup;
  filter.open = zelvhd_open;
  filter.close = zelvhd_close;
  filter.prepare = zelvhd_prepare;
  filter.finalize = zelvhd_finalize;
  filter.get_size = zelvhd_get_size;
  filter.block_size = zelvhd_block_size;
  filter.can_write = zelvhd_no;
  filter.can_flush = zelvhd_no;
  filter.can_trim = zelvhd_no;
  filter.can_zero = zelvhd_can_zero;
  filter.can_fast_zero = zelvhd_no;
  filter.can_fua = zelvhd_can_fua;
  filter.can_cache = zelvhd_can_cache;
  filter.can_extents = zelvhd_yes;
  filter.can_multi_conn = zelvhd_can_multi_conn;
  filter.pread = zelvhd_pread;
  filter.extents = zelvhd_extents;
  return filter;
}

nbdkit_filter filter = make_filter();

}  // namespace

NBDKIT_REGISTER_FILTER(filter)
