// minimal-host: the smallest useful host of the zel_vhd module. It loads the module at run
// time, hands it the files named on the command line in one open() call, and prints each
// virtual disk that the module finds: its origin, its size and its first sector in hex.
//
//   minimal-host IMAGE...
//
// The module is the installed one (ZEL_VHD_MODULE, compiled in from the zel_vhd CMake
// package) unless the environment variable ZEL_VHD_MODULE names another.
// Exit status: 0 done, 1 no image accepted or a read failed, 2 a usage, file or module error.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "zel/zel.hpp"

namespace {

// Every object that crosses the module boundary ends through its own destroy(), which
// frees it on the side that made it; hence the private destructors below.

// A host stream over one regular file, read with pread().
class file_stream final : public zel::rwb {
 public:
  // Null, with errno set, when the file cannot be opened or is not a regular file.
  static file_stream* open(const char* path) {
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat status {};
    const bool stated = ::fstat(descriptor, &status) == 0;
    if (!stated || !S_ISREG(status.st_mode)) {
      // size() must be the file's size, which only a regular file has.
      if (stated) errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
      ::close(descriptor);
      return nullptr;
    }
    return new file_stream(path, descriptor, static_cast<std::uint64_t>(status.st_size));
  }

  void destroy() override { delete this; }
  const char* origin() override { return path; }
  std::uint32_t unit() override { return unit_bytes; }
  void set_unit(std::uint32_t unit) override { unit_bytes = unit; }
  std::uint64_t size() override { return length; }
  std::uint32_t native_unit() override { return 512; }
  bool request_a(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  bool request_b(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }

  // Positions and counts are in the unit last set. A range that reaches past the end of
  // the file is refused whole; the checks come before any multiplication can overflow.
  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override {
    const std::uint64_t bytes = std::uint64_t{count} * unit_bytes;
    if (unit_bytes != 0 && position > length / unit_bytes) return false;
    const std::uint64_t offset = position * unit_bytes;
    if (bytes > length - offset) return false;
    for (std::uint64_t done = 0; done < bytes;) {
      const ssize_t got = ::pread(descriptor, static_cast<char*>(buffer) + done, bytes - done,
                                  static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  file_stream(const char* path, int descriptor, std::uint64_t length)
      : path(path), descriptor(descriptor), length(length) {}
  ~file_stream() { ::close(descriptor); }

  const char* const path;  // argv outlives every stream
  const int descriptor;
  const std::uint64_t length;
  std::uint32_t unit_bytes = 1;
};

// Yields the streams it holds, once each; the caller owns each stream yielded. Streams
// never yielded are destroyed with the enumerator.
class stream_list final : public zel::enumerator<zel::rwb> {
 public:
  explicit stream_list(std::vector<zel::rwb*> streams) : streams(std::move(streams)) {}

  void destroy() override { delete this; }
  zel::rwb* next() override { return position < streams.size() ? streams[position++] : nullptr; }

 private:
  ~stream_list() {
    for (; position < streams.size(); ++position) streams[position]->destroy();
  }

  std::vector<zel::rwb*> streams;
  std::size_t position = 0;
};

// What open() examines: the files, handed over by the first streams() call. Nothing may
// be thrown at the module, so allocations here answer null instead.
class file_set final : public zel::open_info {
 public:
  explicit file_set(stream_list* files) : files(files) {}

  void destroy() override { delete this; }
  zel::enumerator<zel::rwb>* streams() override {
    if (files == nullptr) return new (std::nothrow) stream_list({});
    return std::exchange(files, nullptr);
  }

 private:
  ~file_set() {
    if (files != nullptr) files->destroy();
  }

  stream_list* files;
};

// The module writes the reason for a refusal as one line ending in a line feed.
class stderr_log final : public zel::log_sink {
 public:
  void flush() override { std::fflush(stderr); }
  void clear() override {}
  void write(const char* text) override { std::fputs(text, stderr); }
};

// Prints "ORIGIN: SIZE bytes", then the first sector (or the whole disk when it is
// smaller), 16 bytes a line. False when the read fails.
bool print_disk(zel::rwb& disk) {
  const char* origin = disk.origin() != nullptr ? disk.origin() : "(no origin)";
  const std::uint64_t size = disk.size();
  std::printf("%s: %llu bytes\n", origin, static_cast<unsigned long long>(size));
  unsigned char sector[512];
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, sizeof sector));
  disk.set_unit(1);  // count bytes, not sectors
  if (!disk.read(0, sector, count)) {
    std::fprintf(stderr, "minimal-host: the first sector of %s cannot be read\n", origin);
    return false;
  }
  for (std::uint32_t index = 0; index < count; ++index) {
    std::printf(" %02x%s", sector[index], index % 16 == 15 || index + 1 == count ? "\n" : "");
  }
  return true;
}

// Opens every file first, so that a missing one is reported by name rather than just
// left out by the module. Null after printing the error.
stream_list* open_files(int count, char** paths) {
  std::vector<zel::rwb*> files;
  for (int index = 0; index < count; ++index) {
    file_stream* file = file_stream::open(paths[index]);
    if (file == nullptr) {
      std::fprintf(stderr, "minimal-host: %s: %s\n", paths[index], std::strerror(errno));
      for (zel::rwb* opened : files) opened->destroy();
      return nullptr;
    }
    files.push_back(file);
  }
  return new stream_list(std::move(files));
}

// Hands the files to the module and prints the disks it returns. 0 when every disk was
// printed, 1 when the module accepted no file or a read failed.
int show_disks(zel::open_function open_images, stream_list* files) {
  stderr_log log;
  // The module owns the open_info from this call on, whatever the result.
  zel::enumerator<zel::item>* items = open_images(new file_set(files), &log);
  if (items == nullptr) {
    std::fprintf(stderr, "minimal-host: the module accepted none of the files\n");
    return 1;
  }
  int status = 0;
  // The module yields one item (the disk set); each of its streams is one virtual disk.
  // The caller owns what next() returns, and ends a stream enumerator before its item.
  for (zel::item* item; (item = items->next()) != nullptr; item->destroy()) {
    zel::enumerator<zel::rwb>* disks = item->streams();
    if (disks == nullptr) continue;
    for (zel::rwb* disk; (disk = disks->next()) != nullptr; disk->destroy()) {
      if (!print_disk(*disk)) status = 1;
    }
    disks->destroy();
  }
  items->destroy();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: minimal-host IMAGE...\n");
    return 2;
  }
  const char* module_path = std::getenv("ZEL_VHD_MODULE");
  if (module_path == nullptr) module_path = ZEL_VHD_MODULE;

  // RTLD_NOW: anything unresolved fails here, not at a later call. RTLD_LOCAL: the
  // module's symbols (its open() above all) stay out of the process's global namespace,
  // where they would shadow the C library's.
  void* module = ::dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "minimal-host: %s\n", ::dlerror());
    return 2;
  }
  // The four exports, by their plain names; POSIX lets dlsym's result become a function
  // pointer. (dlsym also searches the libraries the module depends on, and the C library
  // has an open(): a stricter host checks with dladdr that each symbol is the module's own.)
  const auto load = reinterpret_cast<zel::load_function>(::dlsym(module, "load"));
  const auto id = reinterpret_cast<zel::id_function>(::dlsym(module, "id"));
  const auto open_images = reinterpret_cast<zel::open_function>(::dlsym(module, "open"));
  const auto unload = reinterpret_cast<zel::unload_function>(::dlsym(module, "unload"));
  if (load == nullptr || id == nullptr || open_images == nullptr || unload == nullptr) {
    std::fprintf(stderr, "minimal-host: %s is not a zel module\n", module_path);
    ::dlclose(module);
    return 2;
  }

  int status = 2;
  if (!load()) {
    std::fprintf(stderr, "minimal-host: the load() of %s failed\n", module_path);
  } else {
    stream_list* files = open_files(argc - 1, argv + 1);
    if (files != nullptr) status = show_disks(open_images, files);
    // Every object the module handed out is gone by now; only then may it go.
    unload();
  }
  ::dlclose(module);
  return status;
}
