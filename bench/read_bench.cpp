// The module's read paths over an in-memory host stream, at request sizes from one
// sector to 4 MiB, beside the two limits they are measured against: a plain memcpy of
// the same bytes, and the host stream read alone.
//
// Each benchmark reads its disk front to back in requests of the size given, wrapping
// at the end, with the unit set to 1 byte as zel-vhd does. Besides bytes per second it
// reports host_calls_per_sector: host stream calls (reads and set_unit) per 512 bytes
// delivered.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/owned.hpp"
#include "host/stream_open_info.hpp"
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

// The virtual disk stream that the module makes of one in-memory image, found the way
// a host finds it: open(), the first item, its first stream.
owned<zel::rwb> open_disk(const shared_bytes& image, bench::host_counters& counters) {
  std::vector<owned<zel::rwb>> streams;
  streams.emplace_back(new bench::memory_stream(image, counters));
  const auto items =
      zel_host::own(open(zel_host::stream_open_info::make(std::move(streams)).release(), nullptr));
  if (!items) return nullptr;
  const auto item = zel_host::own(items->next());
  if (!item) return nullptr;
  const auto disks = zel_host::own(item->streams());
  return disks ? zel_host::own(disks->next()) : nullptr;
}

// Reads `stream` front to back in requests of state.range(0) bytes.
void read_all_over(benchmark::State& state, zel::rwb& stream,
                   const bench::host_counters& counters) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  std::vector<unsigned char> buffer(size);
  stream.set_unit(1);
  const std::uint64_t calls_before = counters.calls();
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
  state.counters["host_calls_per_sector"] = (counters.calls() - calls_before) / (bytes / 512);
}

void module_read(benchmark::State& state, disk_kind kind) {
  bench::host_counters counters;
  const owned<zel::rwb> disk = open_disk(image_of(kind), counters);
  if (!disk) {
    state.SkipWithError("the module did not accept the image");
    return;
  }
  read_all_over(state, *disk, counters);
}

// What fixed pass-through is measured against: the same reads asked of the fixed
// image's host stream, whose first disk_size bytes are the disk.
void host_read(benchmark::State& state) {
  bench::host_counters counters;
  const owned<zel::rwb> host(new bench::memory_stream(image_of(disk_kind::fixed), counters));
  read_all_over(state, *host, counters);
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
  load();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unload();
  return 0;
}
