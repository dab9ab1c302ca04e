// minimal-host: the smallest useful host of the zel_vhd module. It loads the module at run
// time, hands it the files named on the command line in one open() call, and prints each
// virtual disk that the module finds: its origin, its size and its first sector in hex.
// With --cksum it prints the item's name, then for each disk the line that POSIX cksum
// prints for the whole virtual disk as a raw file: "CRC SIZE ORIGIN".
//
//   minimal-host [--cksum] IMAGE...
//
// The module is the installed one (ZEL_VHD_MODULE, compiled in from the zel_vhd CMake
// package) unless the environment variable ZEL_VHD_MODULE names another.
// Exit status: 0 done, 1 no image accepted or a read failed, 2 a usage, file or module error.
//
// The same source builds for POSIX systems and for Windows: what differs (files, the
// module's loading, the arguments' encoding) is behind platform.hpp. Text is UTF-8, and
// the output is the same byte for byte on both, but for the paths.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "zel/zel.hpp"

namespace {

// Every object that crosses the module boundary ends through its own destroy(), which
// frees it on the side that made it; hence the private destructors below.

// A host stream over one regular file.
class file_stream final : public zel::rwb {
 public:
  file_stream(std::string path, std::unique_ptr<platform::file> file)
      : path(std::move(path)), file(std::move(file)) {}

  void destroy() override { delete this; }
  const char* origin() override { return path.c_str(); }
  std::uint32_t unit() override { return unit_bytes; }
  void set_unit(std::uint32_t unit) override { unit_bytes = unit; }
  std::uint64_t size() override { return file->size(); }
  std::uint32_t native_unit() override { return 512; }
  bool request_a(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  bool request_b(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }

  // Positions and counts are in the unit last set. A range that reaches past the end of
  // the file is refused whole; the checks come before any multiplication can overflow.
  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override {
    const std::uint64_t length = file->size();
    const std::uint64_t bytes = std::uint64_t{count} * unit_bytes;
    if (unit_bytes != 0 && position > length / unit_bytes) return false;
    const std::uint64_t offset = position * unit_bytes;
    if (bytes > length - offset) return false;
    return file->read_at(offset, buffer, static_cast<std::size_t>(bytes));
  }

 private:
  ~file_stream() = default;

  const std::string path;
  const std::unique_ptr<platform::file> file;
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

// The checksum of POSIX cksum: a CRC-32 with the polynomial 0x04C11DB7, most significant
// bit first, over the bytes and then over their count (least significant byte first, as
// few bytes as it takes), complemented.
class posix_cksum {
 public:
  void add(const unsigned char* bytes, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) crc = step(crc, bytes[index]);
    length += count;
  }

  std::uint32_t value() const {
    std::uint32_t result = crc;
    for (std::uint64_t rest = length; rest != 0; rest >>= 8) result = step(result, rest & 0xff);
    return ~result;
  }

 private:
  static std::uint32_t step(std::uint32_t crc, std::uint64_t byte) {
    return (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xff];
  }

  static std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t index = 0; index < entries.size(); ++index) {
      std::uint32_t remainder = index << 24;
      for (int bit = 0; bit < 8; ++bit) {
        remainder =
            (remainder & 0x80000000u) != 0 ? (remainder << 1) ^ 0x04C11DB7u : remainder << 1;
      }
      entries[index] = remainder;
    }
    return entries;
  }

  static inline const std::array<std::uint32_t, 256> table = make_table();
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
};

const char* origin_of(zel::rwb& disk) {
  return disk.origin() != nullptr ? disk.origin() : "(no origin)";
}

// Prints "ORIGIN: SIZE bytes", then the first sector (or the whole disk when it is
// smaller), 16 bytes a line. False when the read fails.
bool print_first_sector(zel::rwb& disk) {
  const std::uint64_t size = disk.size();
  std::printf("%s: %llu bytes\n", origin_of(disk), static_cast<unsigned long long>(size));
  unsigned char sector[512];
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, sizeof sector));
  disk.set_unit(1);  // count bytes, not sectors
  if (!disk.read(0, sector, count)) {
    std::fprintf(stderr, "minimal-host: the first sector of %s cannot be read\n", origin_of(disk));
    return false;
  }
  for (std::uint32_t index = 0; index < count; ++index) {
    std::printf(" %02x%s", sector[index], index % 16 == 15 || index + 1 == count ? "\n" : "");
  }
  return true;
}

// Reads the whole disk and prints "CRC SIZE ORIGIN". False, printing nothing on
// standard output, when a read fails.
bool print_cksum(zel::rwb& disk) {
  const std::uint64_t size = disk.size();
  std::vector<unsigned char> buffer(1 << 20);
  posix_cksum sum;
  disk.set_unit(1);
  for (std::uint64_t done = 0; done < size;) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(size - done, buffer.size()));
    if (!disk.read(done, buffer.data(), count)) {
      std::fprintf(stderr, "minimal-host: %s cannot be read at byte %llu\n", origin_of(disk),
                   static_cast<unsigned long long>(done));
      return false;
    }
    sum.add(buffer.data(), count);
    done += count;
  }
  std::printf("%lu %llu %s\n", static_cast<unsigned long>(sum.value()),
              static_cast<unsigned long long>(size), origin_of(disk));
  return true;
}

// Opens every file first, so that a missing one is reported by name rather than just
// left out by the module. Null after printing the error.
stream_list* open_files(const std::vector<std::string>& paths) {
  std::vector<zel::rwb*> files;
  for (const std::string& path : paths) {
    std::string error;
    std::unique_ptr<platform::file> file = platform::file::open(path, error);
    if (file == nullptr) {
      std::fprintf(stderr, "minimal-host: %s: %s\n", path.c_str(), error.c_str());
      for (zel::rwb* opened : files) opened->destroy();
      return nullptr;
    }
    files.push_back(new file_stream(path, std::move(file)));
  }
  return new stream_list(std::move(files));
}

// Hands the files to the module and prints the disks it returns. 0 when every disk was
// printed, 1 when the module accepted no file or a read failed.
int show_disks(zel::open_function open_images, stream_list* files, bool cksum) {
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
    if (cksum) std::printf("%s\n", item->name());
    zel::enumerator<zel::rwb>* disks = item->streams();
    if (disks == nullptr) continue;
    for (zel::rwb* disk; (disk = disks->next()) != nullptr; disk->destroy()) {
      if (!(cksum ? print_cksum(*disk) : print_first_sector(*disk))) status = 1;
    }
    disks->destroy();
  }
  items->destroy();
  return status;
}

}  // namespace

int platform::host_main(const std::vector<std::string>& arguments) {
  const bool cksum = !arguments.empty() && arguments.front() == "--cksum";
  const std::vector<std::string> images(arguments.begin() + (cksum ? 1 : 0), arguments.end());
  if (images.empty()) {
    std::fprintf(stderr, "usage: minimal-host [--cksum] IMAGE...\n");
    return 2;
  }
  const std::string module_path = platform::environment("ZEL_VHD_MODULE").value_or(ZEL_VHD_MODULE);

  std::string error;
  const std::unique_ptr<platform::library> module = platform::library::load(module_path, error);
  if (module == nullptr) {
    std::fprintf(stderr, "minimal-host: %s: %s\n", module_path.c_str(), error.c_str());
    return 2;
  }
  // The four exports, by their plain names, each cast to its own type: open's carries
  // ZEL_STDCALL, the convention the module's open follows on 32-bit Windows.
  const auto load = reinterpret_cast<zel::load_function>(module->find("load"));
  const auto id = reinterpret_cast<zel::id_function>(module->find("id"));
  const auto open_images = reinterpret_cast<zel::open_function>(module->find("open"));
  const auto unload = reinterpret_cast<zel::unload_function>(module->find("unload"));
  if (load == nullptr || id == nullptr || open_images == nullptr || unload == nullptr) {
    std::fprintf(stderr, "minimal-host: %s is not a zel module\n", module_path.c_str());
    return 2;
  }
  if (!load()) {
    std::fprintf(stderr, "minimal-host: the load() of %s failed\n", module_path.c_str());
    return 2;
  }
  int status = 2;
  stream_list* files = open_files(images);
  if (files != nullptr) status = show_disks(open_images, files, cksum);
  // Every object the module handed out is gone by now; only then may it go (the
  // library is unloaded when `module` is destroyed, after this).
  unload();
  return status;
}
