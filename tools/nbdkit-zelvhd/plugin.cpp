// nbdkit-zelvhd-plugin.so: serves the virtual disks of VHD images over NBD, reading them
// through the zel_vhd module, which it loads at run time like any other host.
//
//   nbdkit zelvhd [file=]IMAGE... [module=PATH] [disk=N]
//
// Each disk is an export of its own, "disk1", "disk2", ... in the order of the images;
// the default export is disk N (1 unless disk= says otherwise). Every export is
// read-only.
//
// get_ready() loads the module and opens the images once, before nbdkit forks into the
// background, changes user (-u, -g) or runs the --run command: a file that cannot be
// used, that the module does not take, that cannot be read or whose disk is too large for
// nbdkit fails the start there, and nbdkit exits non-zero with the reason on standard
// error. The process that serves keeps
// what get_ready() opened: the module starts no threads and the files stay open across
// the fork, whichever user nbdkit becomes.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "block_status.hpp"
#include "failed_read.hpp"
#include "host/io/read_failure.hpp"
#include "host/session/module_search.hpp"
#include "host/session/open_files_limit.hpp"
#include "host/session/opened_set.hpp"
#include "host/session/stream_pool.hpp"
#include "nbdkit_calls.hpp"
#include "servable_size.hpp"
#include "served_disks.hpp"

// Requests run in parallel, each on a stream of its own (see host/session/stream_pool.hpp).
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

struct parameters {
  std::vector<std::string> images;  // absolute paths: nbdkit changes directory to /
  std::string module;               // empty: the default module
  unsigned default_disk = 1;        // counted from 1
};

parameters given;
std::unique_ptr<served_disks> served;  // from get_ready() to cleanup()

const char export_prefix[] = "disk";

std::string default_module() {
  // The shared object holding this function is the plugin itself.
  return zel_host::default_module_path(
      {zel_host::directory_of_loaded_object(reinterpret_cast<const void*>(&default_module)),
       ZEL_NBDKIT_BUILD_PLUGIN_DIR, ZEL_NBDKIT_PLUGIN_INSTALL_DIR},
      "name one with module=PATH");
}

std::unique_ptr<served_disks> open_served() {
  const std::string module = given.module.empty() ? default_module() : given.module;
  auto disks = std::make_unique<served_disks>(module, given.images);
  zel_nbdkit::log_debug("serving %zu disk%s through module '%s'", disks->count(),
                        disks->count() == 1 ? "" : "s", module.c_str());
  // As for an image left out: serving the others would serve later disks under the
  // wrong number.
  std::string too_large;
  for (std::size_t disk = 0; disk < disks->count(); ++disk) {
    const std::string why = unservable_size(disks->origin(disk), disks->size(disk));
    if (!why.empty()) too_large += (too_large.empty() ? "" : "; ") + why;
  }
  if (!too_large.empty()) throw std::runtime_error(too_large);
  if (given.default_disk > disks->count()) {
    throw std::runtime_error("there is no disk " + std::to_string(given.default_disk) +
                             " (disk=); the images hold " + std::to_string(disks->count()));
  }
  return disks;
}

int zelvhd_config(const char* key, const char* value) {
  return zel_nbdkit::reporting_errors(-1, [&] {
    if (std::strcmp(key, "file") == 0) {
      std::string path = zel_nbdkit::absolute_path(value);
      if (path.empty()) return -1;
      given.images.push_back(std::move(path));
    } else if (std::strcmp(key, "module") == 0) {
      given.module = zel_nbdkit::absolute_path(value);
      if (given.module.empty()) return -1;
    } else if (std::strcmp(key, "disk") == 0) {
      if (nbdkit_parse_unsigned("disk", value, &given.default_disk) == -1) return -1;
      if (given.default_disk == 0) {
        zel_nbdkit::log_error("disk=%s: disks are counted from 1", value);
        return -1;
      }
    } else {
      zel_nbdkit::log_error("unknown parameter '%s'; the plugin takes file=, module= and disk=",
                            key);
      return -1;
    }
    return 0;
  });
}

int zelvhd_config_complete() {
  if (given.images.empty()) {
    nbdkit_error("no image given; name one with file=IMAGE, or just IMAGE");
    return -1;
  }
  return 0;
}

int zelvhd_get_ready() {
  return zel_nbdkit::reporting_errors(-1, [] {
    zel_host::raise_open_files_limit();
    try {
      served = open_served();
    } catch (const zel_host::images_refused& refused) {
      // For images that were read and hold no VHD it takes, the module's own words
      // come first, then why each image was left out.
      if (!refused.read_failed()) {
        for (std::string line : refused.module_log()) {
          while (!line.empty() && line.back() == '\n') line.pop_back();
          zel_nbdkit::log_error("%s", line.c_str());
        }
      }
      throw;
    }
    return 0;
  });
}

void zelvhd_cleanup() { served.reset(); }

std::string export_name(std::size_t disk) { return export_prefix + std::to_string(disk + 1); }

int zelvhd_list_exports(int, int, struct nbdkit_exports* exports) {
  return zel_nbdkit::reporting_errors(-1, [&] {
    for (std::size_t disk = 0; disk < served->count(); ++disk) {
      if (nbdkit_add_export(exports, export_name(disk).c_str(),
                            served->description(disk).c_str()) == -1) {
        return -1;
      }
    }
    return 0;
  });
}

const char* zelvhd_default_export(int, int) {
  return zel_nbdkit::reporting_errors<const char*>(
      nullptr, [] { return nbdkit_strdup_intern(export_name(given.default_disk - 1).c_str()); });
}

// The disk that export `name` serves, counted from 0; count() when there is none.
std::size_t disk_of_export(const std::string& name) {
  const std::size_t prefix = sizeof export_prefix - 1;
  if (name.empty()) return given.default_disk - 1;
  if (name.compare(0, prefix, export_prefix) != 0 || name.size() == prefix ||
      name.size() > prefix + 9 || name[prefix] == '0' ||
      name.find_first_not_of("0123456789", prefix) != std::string::npos) {
    return served->count();
  }
  const std::size_t number = std::stoul(name.substr(prefix));
  return number <= served->count() ? number - 1 : served->count();
}

// What one NBD connection reads: the disk of its export, whose streams its requests
// borrow.
struct connection {
  std::size_t disk;
};

void* zelvhd_open(int) {
  return zel_nbdkit::reporting_errors<void*>(nullptr, []() -> void* {
    const char* asked = nbdkit_export_name();
    if (asked == nullptr) return nullptr;  // nbdkit said why
    const std::string name = asked;
    const std::size_t disk = disk_of_export(name);
    if (disk == served->count()) {
      zel_nbdkit::log_error("there is no export '%s'; the exports are disk1 to disk%zu",
                            name.c_str(), served->count());
      return nullptr;
    }
    return new connection{disk};
  });
}

void zelvhd_close(void* handle) { delete static_cast<connection*>(handle); }

int64_t zelvhd_get_size(void* handle) {
  return static_cast<int64_t>(served->size(static_cast<connection*>(handle)->disk));
}

const char* zelvhd_export_description(void* handle) {
  return served->description(static_cast<connection*>(handle)->disk).c_str();
}

int zelvhd_can_write(void*) { return 0; }
int zelvhd_can_multi_conn(void*) { return 1; }
int zelvhd_is_rotational(void*) { return 0; }

int zelvhd_pread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t) {
  auto& opened = *static_cast<connection*>(handle);
  int error_number = EIO;
  const int result = zel_nbdkit::reporting_errors(-1, [&] {
    const zel_host::stream_pool::borrowed stream = served->borrow(opened.disk);
    zel_host::forget_read_failure();
    if (stream->read(offset, buffer, count)) return 0;
    const failed_read failed =
        explain_failed_read(*stream, offset, count, &served->layout(opened.disk));
    error_number = failed.error_number;
    zel_nbdkit::log_error("disk %zu ('%s'): %s", opened.disk + 1,
                          served->origin(opened.disk).c_str(), failed.account.c_str());
    return -1;
  });
  if (result != 0) nbdkit_set_error(error_number);
  return result;
}

int zelvhd_can_extents(void*) { return 1; }

// From the runs of the disk's image, looked at once when it was opened (block_status.hpp):
// nothing is read.
int zelvhd_extents(void* handle, uint32_t count, uint64_t offset, uint32_t flags,
                   struct nbdkit_extents* extents) {
  const std::size_t disk = static_cast<connection*>(handle)->disk;
  return zel_nbdkit::reporting_errors(-1, [&] {
    for (const status_extent& extent :
         status_extents(served->runs(disk), offset, count, (flags & NBDKIT_FLAG_REQ_ONE) != 0)) {
      const std::uint32_t type =
          (extent.hole ? NBDKIT_EXTENT_HOLE : 0) | (extent.zero ? NBDKIT_EXTENT_ZERO : 0);
      if (nbdkit_add_extent(extents, extent.offset, extent.length, type) == -1) return -1;
    }
    return 0;
  });
}

nbdkit_plugin make_plugin() {
  nbdkit_plugin plugin{};
  plugin.name = "zelvhd";
  plugin.longname = "zel_vhd: VHD images through the zel_vhd module";
  plugin.version = ZEL_VHD_VERSION;
  plugin.description = "Serves the virtual disks of VHD images (fixed and dynamic), read-only.";
  plugin.config = zelvhd_config;
  plugin.config_complete = zelvhd_config_complete;
  plugin.config_help =
      "[file=]IMAGE     A VHD image; repeat for several (each disk is an export).\n"
      "module=PATH      The zel_vhd module (default: the one built or installed with the plugin).\n"
      "disk=N           The disk of the default export (default: 1).";
  plugin.magic_config_key = "file";
  plugin.get_ready = zelvhd_get_ready;
  plugin.cleanup = zelvhd_cleanup;
  plugin.list_exports = zelvhd_list_exports;
  plugin.default_export = zelvhd_default_export;
  plugin.open = zelvhd_open;
  plugin.close = zelvhd_close;
  plugin.get_size = zelvhd_get_size;
  plugin.export_description = zelvhd_export_description;
  plugin.can_write = zelvhd_can_write;
  plugin.can_multi_conn = zelvhd_can_multi_conn;
  plugin.is_rotational = zelvhd_is_rotational;
  plugin.pread = zelvhd_pread;
  plugin.can_extents = zelvhd_can_extents;
  plugin.extents = zelvhd_extents;
  return plugin;
}

nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
