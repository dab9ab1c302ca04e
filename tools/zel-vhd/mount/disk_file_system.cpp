/*
 * Answers FUSE requests from tables that the constructor fills once: files, their paths, their
 * runs and their stored sizes. An open turns a path into an index, kept in the file handle, and
 * reads and seeks use that index directly. Reads borrow a stream of the file's disk and work in
 * disk offsets, while seeks use runs counted from the file's first byte. The tables are only read
 * while serving, so the operations share them without a lock.
 */
#include "mount/disk_file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "commands/opened_images.hpp"
#include "host/io/first_unreadable.hpp"
#include "host/io/read_failure.hpp"
#include "host/layout/refused_read.hpp"
#include "host/layout/run_reads.hpp"
#include "mount/server_log.hpp"

namespace {

// The files never change, so the kernel may keep what it learned of them for long.
constexpr double cache_seconds = 3600;
// The largest size_t, which no index into files can reach.
constexpr std::size_t no_file = static_cast<std::size_t>(-1);

// Usable only inside an operation, since libfuse sets the context for the request being handled.
disk_file_system& mounted() {
  return *static_cast<disk_file_system*>(fuse_get_context()->private_data);
}

std::size_t file_at(const disk_file_system& system, const char* path) {
  const auto found = system.by_path.find(path);
  return found == system.by_path.end() ? no_file : found->second;
}

void* init(fuse_conn_info*, fuse_config* config) {
  config->entry_timeout = cache_seconds;
  config->attr_timeout = cache_seconds;
  // Names that were not found are cached too, which holds because by_path is complete before
  // mounting.
  config->negative_timeout = cache_seconds;
  // Pages read once stay valid: the images are opened read-only and must not change.
  config->kernel_cache = 1;
  disk_file_system& system = mounted();
  if (system.serving) system.serving();
  // libfuse makes this return value the private_data of later requests, so it has to be the same
  // object that mounted() expects.
  return &system;
}

int get_attributes(const char* path, struct stat* status, fuse_file_info*) {
  const disk_file_system& system = mounted();
  std::memset(status, 0, sizeof *status);
  status->st_uid = system.owner;
  status->st_gid = system.group;
  status->st_atim = status->st_mtim = status->st_ctim = system.time;
  // The root has no entry in by_path, so it is answered before the lookup.
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0555;
    status->st_nlink = 2;
    return 0;
  }
  const std::size_t index = file_at(system, path);
  if (index == no_file) return -ENOENT;
  status->st_mode = S_IFREG | 0444;
  status->st_nlink = 1;
  status->st_size = static_cast<off_t>(system.files[index].length);
  status->st_blksize = 1 << 20;
  // st_blocks counts units of 512 bytes whatever st_blksize says, rounded up: 513 stored bytes
  // give (513 + 511) / 512 = 2.
  status->st_blocks = static_cast<blkcnt_t>((system.stored_bytes[index] + 511) / 512);
  return 0;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  // An offset of 0 tells libfuse to collect the whole listing in one call, so the offset parameter
  // can be ignored.
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const disk_file& file : mounted().files) {
    fill(buffer, file.name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int open_file(const char* path, fuse_file_info* info) {
  const std::size_t index = file_at(mounted(), path);
  if (index == no_file) return -ENOENT;
  // O_TRUNC is checked by itself because it can accompany O_RDONLY and would still change the
  // file.
  if ((info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC) != 0) return -EROFS;
  // read_file() and seek() take the index from here and do not look at the path again.
  info->fh = index;
  info->keep_cache = 1;
  return 0;
}

// Called from C: nothing may be thrown through it.
int read_file(const char*, char* buffer, std::size_t size, off_t offset,
              fuse_file_info* info) noexcept try {
  const disk_file_system& system = mounted();
  const disk_file& file = system.files[info->fh];
  const auto position = static_cast<std::uint64_t>(offset);
  if (offset < 0) return -EINVAL;
  // Reading at or past the end is end of file, not an error; the check also keeps the subtraction
  // below from wrapping.
  if (position >= file.length) return 0;
  // Cut at the file's end, so that a partition's file never shows the bytes after it: with a
  // length of 1000, a request for 4096 bytes at 900 reads 100.
  const auto count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(size, file.length - position));
  // Held until the function returns, so the search for the unreadable byte below uses the same
  // stream as the read that failed.
  const zel_host::stream_pool::borrowed stream = system.set->borrow(file.disk);
  zel::rwb& disk = *stream;
  const disk_look& look = system.looks[file.disk];
  // Clears what an earlier read left, so that a failure found below belongs to this one.
  zel_host::forget_read_failure();
  // look.runs covers the whole disk, so the position is moved by file.start; system.runs, counted
  // from the file's start, would not fit here.
  const zel_host::run_read outcome = zel_host::read_with_runs(
      disk, look.runs, file.start + position, reinterpret_cast<unsigned char*>(buffer), count);
  if (!outcome.read) {
    const std::optional<zel_host::read_failure> failure = zel_host::last_read_failure();
    const zel_host::unreadable_at found =
        zel_host::first_unreadable(disk, outcome.failed_start, outcome.failed_size);
    // The cause found at the exact byte comes first, then the one noted by the read itself. The
    // layout is offered only when the look found runs.
    const std::string reason =
        zel_host::refused_read_cause(found.cause ? found.cause : failure,
                                     look.runs.empty() ? nullptr : &look.layout, found.position);
    // found.position is an offset on the disk. For a partition starting at 1048576, a failure at
    // 1049088 is reported as byte 512 of its file.
    server_message("reading " + file.name + " at byte " +
                   std::to_string(found.position - file.start) + " failed: " + reason);
    return -EIO;
  }
  return static_cast<int>(count);
} catch (...) {
  // An exception, such as a failed allocation, becomes a plain I/O error without a log message.
  return -EIO;
}

// A run that reads as zeros without being stored: a block with no table entry, or a
// hole of a fixed image's file.
bool is_hole(const zel_host::disk_run& run) {
  return run.kind == zel_host::run_kind::unallocated ||
         (run.kind == zel_host::run_kind::stored && run.zero);
}

// lseek's SEEK_DATA and SEEK_HOLE, from the file's runs; a run that cannot be read is
// data, so that a copy reads it and meets its error. With nothing known of the runs,
// the whole file is data. Other whences are the kernel's own.
off_t seek(const char*, off_t offset, int whence, fuse_file_info* info) noexcept {
  if (whence != SEEK_DATA && whence != SEEK_HOLE) return -EINVAL;
  const disk_file_system& system = mounted();
  const std::vector<zel_host::disk_run>& runs = system.runs[info->fh];
  const std::uint64_t length = system.files[info->fh].length;
  // lseek's rule for both whences: an offset at or past the end is ENXIO, even when a hole is
  // wanted.
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= length) return -ENXIO;
  const auto position = static_cast<std::uint64_t>(offset);
  const bool want_hole = whence == SEEK_HOLE;
  // Finds the first run that starts after the position; the one before it may contain the
  // position. With runs starting at 0, 4096 and 8192, position 5000 finds 8192 and steps back to
  // 4096.
  auto run =
      std::upper_bound(runs.begin(), runs.end(), position,
                       [](std::uint64_t at, const zel_host::disk_run& r) { return at < r.start; });
  if (run != runs.begin()) --run;
  for (; run != runs.end(); ++run) {
    // The run stepped back to may end before the position, when nothing describes the bytes
    // between.
    if (run->start + run->length <= position) continue;
    // A match that contains the position answers the position itself; a later one answers its own
    // start.
    if (is_hole(*run) == want_hole) return static_cast<off_t>(std::max(run->start, position));
  }
  if (runs.empty() && !want_hole) return offset;
  // Past the last data there is no more; the file's end counts as a hole.
  return want_hole ? static_cast<off_t>(length) : -ENXIO;
}

// Every change: the file system is read-only.
int refuse_write(const char*, const char*, std::size_t, off_t, fuse_file_info*) { return -EROFS; }
int refuse_truncate(const char*, off_t, fuse_file_info*) { return -EROFS; }
int refuse_create(const char*, mode_t, fuse_file_info*) { return -EROFS; }
int refuse_mknod(const char*, mode_t, dev_t) { return -EROFS; }
int refuse_mkdir(const char*, mode_t) { return -EROFS; }
int refuse_path(const char*) { return -EROFS; }
int refuse_link(const char*, const char*) { return -EROFS; }
int refuse_rename(const char*, const char*, unsigned int) { return -EROFS; }
int refuse_chmod(const char*, mode_t, fuse_file_info*) { return -EROFS; }
int refuse_chown(const char*, uid_t, gid_t, fuse_file_info*) { return -EROFS; }
int refuse_utimens(const char*, const timespec*, fuse_file_info*) { return -EROFS; }
int refuse_fallocate(const char*, int, off_t, off_t, fuse_file_info*) { return -EROFS; }

}  // namespace

// Keeps only the address of the opened set, which must therefore outlive this object. The looks
// are gathered before the files are walked, because each file cuts its runs out of its disk's
// look.
disk_file_system::disk_file_system(std::vector<disk_file> list, const zel_host::opened_set& set)
    : files(std::move(list)), set(&set), owner(::getuid()), group(::getgid()), time{} {
  // Pushed in disk order, so that disk_file::disk indexes looks directly.
  for (std::size_t disk = 0; disk < set.disks().size(); ++disk) {
    looks.push_back(look_at_disk(set, disk, true));
  }
  for (std::size_t index = 0; index < files.size(); ++index) {
    const disk_file& file = files[index];
    by_path["/" + file.name] = index;
    runs.push_back(zel_host::runs_within(looks[file.disk].runs, file.start, file.length));
    // With no runs known, the whole file counts as stored, in line with seek(), which then calls
    // it all data.
    std::uint64_t stored = runs.back().empty() ? file.length : 0;
    for (const zel_host::disk_run& run : runs.back()) {
      if (run.data() && !run.zero) stored += run.length;
    }
    stored_bytes.push_back(stored);
  }
  ::clock_gettime(CLOCK_REALTIME, &time);
}

fuse_operations disk_file_system_operations() {
  // Zeroed first, so that an operation not assigned below is null and libfuse handles it by its
  // own default.
  fuse_operations operations{};
  operations.init = init;
  operations.getattr = get_attributes;
  operations.readdir = read_directory;
  operations.open = open_file;
  operations.read = read_file;
  operations.lseek = seek;
  operations.write = refuse_write;
  operations.truncate = refuse_truncate;
  operations.create = refuse_create;
  operations.mknod = refuse_mknod;
  operations.mkdir = refuse_mkdir;
  operations.unlink = refuse_path;
  operations.rmdir = refuse_path;
  operations.symlink = refuse_link;
  operations.link = refuse_link;
  operations.rename = refuse_rename;
  operations.chmod = refuse_chmod;
  operations.chown = refuse_chown;
  operations.utimens = refuse_utimens;
  operations.fallocate = refuse_fallocate;
  return operations;
}
