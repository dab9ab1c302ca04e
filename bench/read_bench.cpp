// The module's read paths over an in-memory host stream, at request sizes from one
// sector to 4 MiB, beside the two limits they are measured against: a plain memcpy of
// the same bytes, and the host stream read alone.
//
// Each benchmark reads its disk front to back in requests of the size given, wrapping
// at the end, with the unit set to 1 byte as zel-vhd does. Besides bytes per second it
// reports host_calls_per_sector: host stream calls (reads and set_unit) per 512 bytes
// delivered.
//
// The file_ benchmarks read the same images as files (written once under $TMPDIR and
// read from the page cache) through the host's file stream, as zel-vhd does: the
// module's cost plus the file stream's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/io/file_stream.hpp"
#include "host/owned.hpp"
#include "host/session/stream_open_info.hpp"
#include "memory_stream.hpp"
#include "vhd_builder.hpp"
#include "zel/plugins/vhd/entry_points.hpp"

namespace {

using zel_host::owned;
using shared_bytes = std::shared_ptr<const std::vector<unsigned char>>;

// Larger than the caches, so that every source byte comes from memory, as it does
// when a large image is converted.
constexpr std::uint64_t disk_size = 64 * test::mib;

enum class disk_kind { fixed, dynamic_allocated, dynamic_unallocated, dynamic_mixed };

test::vhd_builder builder_for(disk_kind kind) {
  if (kind == disk_kind::fixed) {
    test::vhd_builder fixed = test::vhd_builder::fixed(disk_size);
    test::bytes data(disk_size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = test::pattern_byte(0, i);
    return fixed.write(0, data);
  }
  test::vhd_builder dynamic = test::vhd_builder::dynamic(disk_size);
  const auto blocks = static_cast<std::uint32_t>(disk_size / dynamic.block_size());
  for (std::uint32_t block = 0; block < blocks; ++block) {
    // The mix allocates every other 2 MiB block, as half-used disks look.
    if (kind == disk_kind::dynamic_allocated ||
        (kind == disk_kind::dynamic_mixed && block % 2 == 0))
      dynamic.fill_block(block);
  }
  return dynamic;
}

// Built once per kind, as making an image takes a while.
shared_bytes image_of(disk_kind kind) {
  static shared_bytes images[4];
  shared_bytes& image = images[static_cast<int>(kind)];
  if (!image) image = std::make_shared<const std::vector<unsigned char>>(builder_for(kind).image());
  return image;
}

// The first disk stream of an open() of `streams`, or null.
owned<zel::rwb> first_disk(std::vector<owned<zel::rwb>> streams) {
  const auto items =
      zel_host::own(open(zel_host::stream_open_info::make(std::move(streams)).release(), nullptr));
  if (!items) return nullptr;
  const auto item = zel_host::own(items->next());
  if (!item) return nullptr;
  const auto disks = zel_host::own(item->streams());
  return disks ? zel_host::own(disks->next()) : nullptr;
}

// The virtual disk stream that the module makes of one in-memory image, found the way
// a host finds it: open(), the first item, its first stream.
owned<zel::rwb> open_disk(const shared_bytes& image, bench::host_counters& counters) {
  std::vector<owned<zel::rwb>> streams;
  streams.emplace_back(new bench::memory_stream(image, counters));
  return first_disk(std::move(streams));
}

// The image of `kind` as a file, written at the first call and removed at exit.
const std::string& file_of(disk_kind kind) {
  struct written_files {
    std::string paths[4];
    ~written_files() {
      for (const std::string& path : paths) {
        if (!path.empty()) ::unlink(path.c_str());
      }
    }
  };
  static written_files files;
  std::string& path = files.paths[static_cast<int>(kind)];
  if (path.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zel-read-bench-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
      const shared_bytes image = image_of(kind);
      const bool written =
          ::write(fd, image->data(), image->size()) == static_cast<ssize_t>(image->size());
      ::close(fd);
      if (written) path = pattern;
    }
  }
  return path;
}

// Reads `stream` front to back in requests of state.range(0) bytes; host calls are
// counted when `counters` is given.
void read_all_over(benchmark::State& state, zel::rwb& stream,
                   const bench::host_counters* counters) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  std::vector<unsigned char> buffer(size);
  stream.set_unit(1);
  const std::uint64_t calls_before = counters != nullptr ? counters->calls() : 0;
  std::uint64_t position = 0;
  for (auto _ : state) {
    if (!stream.read(position, buffer.data(), size)) {
      state.SkipWithError("the read failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    position = (position + size) % disk_size;
  }
  const double bytes = static_cast<double>(state.iterations()) * size;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (counters != nullptr) {
    state.counters["host_calls_per_sector"] = (counters->calls() - calls_before) / (bytes / 512);
  }
}

void module_read(benchmark::State& state, disk_kind kind) {
  bench::host_counters counters;
  const owned<zel::rwb> disk = open_disk(image_of(kind), counters);
  if (!disk) {
    state.SkipWithError("the module did not accept the image");
    return;
  }
  read_all_over(state, *disk, &counters);
}

// The same over the image's file, through the host's file stream.
void file_module_read(benchmark::State& state, disk_kind kind) {
  const std::string& path = file_of(kind);
  std::vector<owned<zel::rwb>> streams;
  if (!path.empty()) streams.push_back(zel_host::file_stream::open(path));
  const owned<zel::rwb> disk = path.empty() ? nullptr : first_disk(std::move(streams));
  if (!disk) {
    state.SkipWithError("the image file cannot be written or was not accepted");
    return;
  }
  read_all_over(state, *disk, nullptr);
}

// What fixed pass-through is measured against: the same reads asked of the fixed
// image's host stream, whose first disk_size bytes are the disk.
void host_read(benchmark::State& state) {
  bench::host_counters counters;
  const owned<zel::rwb> host(new bench::memory_stream(image_of(disk_kind::fixed), counters));
  read_all_over(state, *host, &counters);
}

// The limit of every read: memcpy of the same bytes from a buffer of the disk's size.
void plain_memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<unsigned char> source(image_of(disk_kind::fixed)->begin(),
                                          image_of(disk_kind::fixed)->begin() + disk_size);
  std::vector<unsigned char> buffer(size);
  std::uint64_t position = 0;
  for (auto _ : state) {
    std::memcpy(buffer.data(), source.data() + position, size);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    position = (position + size) % disk_size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void with_sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->RangeMultiplier(8)->Range(512, 4 * test::mib);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  with_sizes(benchmark::RegisterBenchmark("memcpy", plain_memcpy));
  with_sizes(benchmark::RegisterBenchmark("host_read", host_read));
  const struct {
    const char* name;
    disk_kind kind;
  } disks[] = {{"fixed", disk_kind::fixed},
               {"dynamic_allocated", disk_kind::dynamic_allocated},
               {"dynamic_unallocated", disk_kind::dynamic_unallocated},
               {"dynamic_mixed", disk_kind::dynamic_mixed}};
  for (const auto& disk : disks)
    with_sizes(benchmark::RegisterBenchmark(disk.name, module_read, disk.kind));
  for (const auto& disk : disks) {
    with_sizes(benchmark::RegisterBenchmark((std::string("file_") + disk.name).c_str(),
                                            file_module_read, disk.kind));
  }
  load();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unload();
  return 0;
}
