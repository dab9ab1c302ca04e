// nbdkit-zelvhd-filter.so: serves the virtual disk of a VHD image that lies in the data of
// the plugin below (a web server through curl, a file in a tar archive or an xz file, a
// file over ssh), reading it through the zel_vhd module, which it loads at run time like
// any other host.
//
//   nbdkit --filter=zelvhd PLUGIN [PLUGIN PARAMETERS...] [module=PATH]
//
// Each connection's export below is one image. The filter opens it when the connection
// is made ready (prepare), before the client is told the export's size; an export that
// holds no VHD image the module serves fails the client's open with the reason, and the
// server goes on serving. The disk is read-only.
//
// The module is loaded once, in get_ready(), so that a module that cannot be loaded
// fails nbdkit's start, before it forks; it starts no threads, so the serving process
// keeps it after the fork.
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
#include "block_cache.hpp"
#include "block_status.hpp"
#include "failed_read.hpp"
#include "host/io/read_failure.hpp"
#include "host/layout/disk_runs.hpp"
#include "host/layout/image_layout.hpp"
#include "host/session/loaded_module.hpp"
#include "host/session/module_search.hpp"
#include "host/session/opened_set.hpp"
#include "host/session/stream_pool.hpp"
#include "nbdkit_calls.hpp"
#include "servable_size.hpp"

namespace {

using zel_nbdkit::log_debug;
using zel_nbdkit::log_error;
using zel_nbdkit::reporting_errors;

// The cache of each connection: 8 blocks of 2 MiB, 16 MiB at most (docs/nbd.md). A
// dynamic image stores its blocks (2 MiB of data each, usually) one after another, so a
// sequential read fetches each 2 MiB of the file once; 1 MiB blocks made twice as many
// requests as qemu's http driver reading the same image (bench/compare-nbd-filter.sh).
// 8 blocks hold what nbdkit's 16 threads of a connection read at once.
constexpr std::uint32_t cache_block_size = 2 * 1024 * 1024;
constexpr std::size_t cache_blocks = 8;

// Readahead (block_cache.hpp): 3 more contexts of the plugin below per connection, each
// fetching blocks ahead of an in-order read, 3 blocks ahead: with the connection's own
// context, 4 reads below at once, as many as qemu's http driver makes. Only where the
// thread model lets connections run at once (serialize_requests or parallel): the extra
// contexts are then as many more connections to the plugin.
constexpr std::size_t readahead_contexts = 3;
constexpr std::size_t readahead_blocks = 3;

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
  nbdkit_backend* backend = nullptr;    // the plugin below, for more contexts of it
  std::vector<nbdkit_next*> readahead;  // those contexts, from prepare() to finalize()
  std::shared_ptr<block_cache> cache;
  std::unique_ptr<zel_host::opened_set> images;
  std::uint64_t size = 0;
  zel_host::image_layout layout;
  std::vector<zel_host::disk_run> runs;
};

int zelvhd_config(nbdkit_next_config* next, nbdkit_backend* nxdata, const char* key,
                  const char* value) {
  return reporting_errors(-1, [&] {
    if (std::strcmp(key, "module") != 0) return next(nxdata, key, value);
    module_parameter = zel_nbdkit::absolute_path(value);
    return module_parameter.empty() ? -1 : 0;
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

// Reads below through `next`, which stays valid from prepare() to finalize().
block_cache::reader reader_below(nbdkit_next* next) {
  return [next](void* buffer, std::uint32_t count, std::uint64_t offset) {
    int error = 0;
    if (next->pread(next, buffer, count, offset, 0, &error) == 0) return 0;
    return error > 0 ? error : EIO;
  };
}

void close_readahead(connection& opened) {
  if (opened.cache) opened.cache->stop_readahead();
  for (nbdkit_next* context : opened.readahead) {
    context->finalize(context);
    nbdkit_next_context_close(context);
  }
  opened.readahead.clear();
}

// Opens the readahead contexts and starts the cache's readahead over them; a context
// that cannot be had is done without (reads then wait for more of their blocks).
//
// nbdkit gives a connection one context of its own; more can only be shared ones, which
// a plugin cannot tell apart by export name. So only a connection to the default export
// reads ahead, and only through contexts of the same size: a plugin that picks what it
// serves by export name must not give the cache another disk's bytes.
void start_readahead(connection& opened) {
  if (thread_model < NBDKIT_THREAD_MODEL_SERIALIZE_REQUESTS || !opened.export_name.empty()) {
    return;
  }
  std::vector<block_cache::reader> readers;
  for (std::size_t count = 0; count < readahead_contexts; ++count) {
    nbdkit_next* context = nbdkit_next_context_open(opened.backend, 1, "", 1);
    if (context == nullptr) break;
    if (context->prepare(context) == -1) {
      nbdkit_next_context_close(context);
      break;
    }
    opened.readahead.push_back(context);
    // nbdkit lets a context read only once it was asked its size.
    if (context->get_size(context) != static_cast<std::int64_t>(opened.cache->size())) break;
    readers.push_back(reader_below(context));
  }
  log_debug("zelvhd: %s: %zu contexts read ahead", opened.name.c_str(), readers.size());
  if (!readers.empty()) opened.cache->start_readahead(std::move(readers), readahead_blocks);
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
    opened.cache = std::make_shared<block_cache>(
        static_cast<std::uint64_t>(size), reader_below(next), cache_block_size, cache_blocks);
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
    std::optional<std::vector<zel_host::file_extent>> file_data;
    if (!opened.layout.has_table()) {
      file_data = data_below(next, static_cast<std::uint64_t>(size));
    }
    opened.runs = zel_host::disk_runs(opened.layout, file_data ? &*file_data : nullptr);
    log_debug("zelvhd: %s holds a disk of %" PRIu64 " bytes", opened.name.c_str(), opened.size);
    start_readahead(opened);
    return 0;
  });
  // nbdkit calls finalize() only after a prepare() that succeeded.
  if (result != 0) close_readahead(opened);
  return result;
}

int zelvhd_finalize(nbdkit_next*, void* handle) {
  close_readahead(*static_cast<connection*>(handle));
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
  filter.config_help =
      "module=PATH      The zel_vhd module (default: the one built or installed with the "
      "filter).";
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
