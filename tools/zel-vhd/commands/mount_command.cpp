// zel-vhd mount: the virtual disks and their partitions as read-only files on a FUSE
// mount, served until it is unmounted.
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_line/help_format.hpp"
#include "command_line/text.hpp"
#include "command_line/tool_error.hpp"
#include "commands/commands.hpp"
#include "commands/opened_images.hpp"
#include "host/session/stream_pool.hpp"
#include "mount/background_server.hpp"
#include "mount/disk_file_system.hpp"
#include "mount/disk_files.hpp"
#include "mount/mount_point.hpp"
#include "mount/server_log.hpp"

namespace {

// Requests served at once, each through a stream of its own: FUSE's worker threads are
// held to this many, and so each disk's pool holds at most this many streams.
constexpr unsigned mount_threads = 8;

struct mount_options {
  std::vector<std::string> files;  // the images, then the mount point
  bool foreground = false;
  bool allow_other = false;
};

// The FUSE handle, unmounted (when mounted) and destroyed with the object.
class fuse_mount_handle {
 public:
  fuse_mount_handle(const mount_options& options, disk_file_system& system) {
    std::string mount_options = std::string("ro,default_permissions,auto_unmount,fsname=") +
                                mount_name + ",subtype=" + mount_name;
    if (options.allow_other) mount_options += ",allow_other";
    std::vector<std::string> words{"zel-vhd", "-o", mount_options};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_operations operations = disk_file_system_operations();
    handle = fuse_new(&args, &operations, sizeof operations, &system);
    fuse_opt_free_args(&args);
    if (handle == nullptr) throw tool_error(exit_code::bad_input, "cannot set up the FUSE mount");
  }
  ~fuse_mount_handle() {
    if (mounted) fuse_unmount(handle);
    fuse_destroy(handle);
  }
  fuse_mount_handle(const fuse_mount_handle&) = delete;
  fuse_mount_handle& operator=(const fuse_mount_handle&) = delete;

  // libfuse says why a mount fails on standard error; the tool adds its own sentence.
  // `mount_point` is absolute: libfuse unmounts by this name once the server has left
  // its working directory.
  void mount(const std::string& mount_point) {
    if (fuse_mount(handle, mount_point.c_str()) != 0) {
      throw tool_error(exit_code::bad_input, "cannot mount at " + quoted(mount_point));
    }
    mounted = true;
  }

  // Serves requests until the file system is unmounted or, once signal handlers are
  // set, a SIGINT, SIGTERM or SIGHUP arrives; then the destructor unmounts. Throws
  // tool_error when the loop cannot start or fails.
  void serve(const std::string& mount_point) {
    fuse_session* session = fuse_get_session(handle);
    if (fuse_set_signal_handlers(session) != 0) {
      throw tool_error(exit_code::bad_input, "cannot set the signal handlers");
    }
    const std::unique_ptr<fuse_loop_config, decltype(&fuse_loop_cfg_destroy)> config(
        fuse_loop_cfg_create(), &fuse_loop_cfg_destroy);
    if (config == nullptr) {
      fuse_remove_signal_handlers(session);
      throw tool_error(exit_code::bad_input, "cannot set up the FUSE loop: out of memory");
    }
    fuse_loop_cfg_set_max_threads(config.get(), mount_threads);
    // 0 when unmounted, the signal's number after a signal, or a negative errno; libfuse
    // answers -1 where it has no errno (a thread it could not start), after saying why.
    const int result = fuse_loop_mt(handle, config.get());
    fuse_remove_signal_handlers(session);
    if (result < 0) {
      throw tool_error(
          exit_code::bad_input,
          "serving the mount at " + quoted(mount_point) + " failed" +
              (result == -1 ? std::string() : std::string(": ") + std::strerror(-result)));
    }
  }

 private:
  fuse* handle = nullptr;
  bool mounted = false;
};

void run_mount(mount_options& options, const std::string& module_path) {
  check_files(options.files, "MOUNTPOINT", "an existing directory");
  const std::string mount_point = usable_mount_point(options.files.back());
  const std::vector<std::string> images(options.files.begin(), options.files.end() - 1);
  route_fuse_messages();
  // The server in the background is forked before anything is opened: a web image's
  // connections are kept by threads, which a child forked later would not have. The
  // parent exits in here, once the child serves or has failed.
  std::optional<background_server> server;
  if (!options.foreground) server.emplace();
  const opened_images opened(module_path, images, zel_host::image_rule::serve_every_image);
  disk_file_system system(files_of(opened.disks()), opened.images());
  fuse_mount_handle fuse(options, system);
  fuse.mount(mount_point);
  if (!server) {
    fuse.serve(mount_point);
    return;
  }
  system.serving = [&server] { server->serving(); };
  try {
    fuse.serve(mount_point);
  } catch (const tool_error& error) {
    // Once serving, standard error is /dev/null.
    if (logging_to_system_log()) server_message(error.what());
    throw;
  }
}

}  // namespace

void add_mount_command(CLI::App& tool, const std::string& module_path) {
  auto options = std::make_shared<mount_options>();
  CLI::App* mount = tool.add_subcommand(
      "mount",
      "Show the virtual disks of the IMAGEs as read-only files under MOUNTPOINT (FUSE): disk1, "
      "disk2, ... and one per partition, disk1p1, disk1p2, ..., numbered as info numbers them. "
      "Returns once the mount serves, and serves in the background (read failures go to the "
      "system log); fusermount3 -u MOUNTPOINT unmounts it.");
  mount->add_option("FILES", options->files, "The VHD image files, then an existing directory")
      ->expected(0, CLI::detail::expected_max_vector_size);
  mount->add_flag("--foreground", options->foreground,
                  "Stay attached and serve until unmounted, or until SIGINT, SIGTERM or SIGHUP, "
                  "which unmount; read failures go to standard error");
  mount->add_flag("--allow-other", options->allow_other,
                  "Let other users read the files too (for a user other than root, "
                  "/etc/fuse.conf must say user_allow_other)");
  mount->footer(exit_codes_help(command_kind::mount));
  use_help_format(*mount, "IMAGE... MOUNTPOINT");
  mount->callback([options, &module_path] { run_mount(*options, module_path); });
}
