// zel-vhd mount: the virtual disks and their partitions as read-only files on a FUSE
// mount, served until it is unmounted.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "disk_file_system.hpp"
#include "disk_files.hpp"
#include "help_format.hpp"
#include "host/session/stream_pool.hpp"
#include "opened_images.hpp"
#include "text.hpp"
#include "tool_error.hpp"

namespace {

// Requests served at once, each through a stream of its own: FUSE's worker threads are
// held to this many, and so each disk's pool holds at most this many streams.
constexpr unsigned mount_threads = 8;

struct mount_options {
  std::vector<std::string> files;  // the images, then the mount point
  bool foreground = false;
  bool allow_other = false;
};

void check_mount_point(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int failure = errno;  // before any string is built
    throw tool_error(exit_code::bad_input,
                     "cannot use the mount point " + quoted(path) + ": " + std::strerror(failure));
  }
  if (!S_ISDIR(status.st_mode)) {
    throw tool_error(exit_code::bad_input,
                     "the mount point " + quoted(path) + " is not a directory");
  }
}

// The FUSE handle, unmounted (when mounted) and destroyed with the object.
class fuse_mount_handle {
 public:
  fuse_mount_handle(const mount_options& options, disk_file_system& system) {
    std::string mount_options =
        "ro,default_permissions,auto_unmount,fsname=zel-vhd,subtype=zel-vhd";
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
  void mount(const std::string& mount_point) {
    if (fuse_mount(handle, mount_point.c_str()) != 0) {
      throw tool_error(exit_code::bad_input, "cannot mount at " + quoted(mount_point));
    }
    mounted = true;
  }

  // Serves requests until the file system is unmounted or, once signal handlers are
  // set, a SIGINT, SIGTERM or SIGHUP arrives.
  void serve() {
    fuse_session* session = fuse_get_session(handle);
    if (fuse_set_signal_handlers(session) != 0) {
      throw tool_error(exit_code::bad_input, "cannot set the signal handlers");
    }
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, mount_threads);
    fuse_loop_mt(handle, config);
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(session);
  }

 private:
  fuse* handle = nullptr;
  bool mounted = false;
};

void run_mount(mount_options& options, const std::string& module_path) {
  check_files(options.files, "MOUNTPOINT", "an existing directory");
  const std::string mount_point = options.files.back();
  const std::vector<std::string> images(options.files.begin(), options.files.end() - 1);
  const opened_images opened(module_path, images, zel_host::image_rule::serve_every_image);
  check_mount_point(mount_point);
  // A pool per disk, each with its first stream made here, before any thread starts.
  std::vector<std::unique_ptr<zel_host::stream_pool>> pools;
  for (std::size_t number = 1; number <= opened.disks().size(); ++number) {
    pools.push_back(std::make_unique<zel_host::stream_pool>(
        [&opened, number] { return opened.chosen_again(number); }));
  }
  disk_file_system system(files_of(opened.disks()), pools);
  fuse_mount_handle fuse(options, system);
  fuse.mount(mount_point);
  // In the background, the parent exits here once the child has left the terminal;
  // the child serves. Nothing before this point started a thread.
  if (fuse_daemonize(options.foreground ? 1 : 0) != 0) {
    throw tool_error(exit_code::bad_input, "cannot serve the mount in the background");
  }
  fuse.serve();
}

}  // namespace

void add_mount_command(CLI::App& tool, const std::string& module_path) {
  auto options = std::make_shared<mount_options>();
  CLI::App* mount = tool.add_subcommand(
      "mount",
      "Show the virtual disks of the IMAGEs as read-only files under MOUNTPOINT (FUSE): disk1, "
      "disk2, ... and one per partition, disk1p1, disk1p2, ..., numbered as info numbers them. "
      "Returns once the mount is ready and serves in the background; fusermount3 -u "
      "MOUNTPOINT unmounts it.");
  mount->add_option("FILES", options->files, "The VHD image files, then an existing directory")
      ->expected(0, CLI::detail::expected_max_vector_size);
  mount->add_flag("--foreground", options->foreground,
                  "Stay attached and serve until unmounted, or until SIGINT or SIGTERM, which "
                  "unmount");
  mount->add_flag("--allow-other", options->allow_other,
                  "Let other users read the files too (for a user other than root, "
                  "/etc/fuse.conf must say user_allow_other)");
  mount->footer(exit_codes_help(command_kind::mount));
  use_help_format(*mount, "IMAGE... MOUNTPOINT");
  mount->callback([options, &module_path] { run_mount(*options, module_path); });
}
