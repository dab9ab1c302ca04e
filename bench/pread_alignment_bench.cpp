// pread() of a file in the page cache into buffers that start at different distances
// from a page boundary: what the host's read-ahead windows and zel-vhd's request
// buffers are aligned for. Each iteration reads a 64 MiB file front to back in 64 KiB
// reads (the window size) into a buffer `distance` bytes past a page boundary; the
// file is made once in $TMPDIR (or /tmp), read once before timing, and removed at the
// end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/io/page_aligned_bytes.hpp"

namespace {

constexpr std::size_t file_size = 64 * 1024 * 1024;
constexpr std::size_t read_size = 64 * 1024;

// A file of `file_size` bytes that are not zeros (a file system could keep zeros as
// holes, which read without a copy from the page cache).
class scratch_file {
 public:
  scratch_file() {
    const char* directory = std::getenv("TMPDIR");
    path = std::string(directory != nullptr ? directory : "/tmp") + "/pread-bench-XXXXXX";
    fd = ::mkstemp(path.data());
    if (fd < 0) return;
    std::vector<unsigned char> bytes(file_size);
    for (std::size_t at = 0; at < bytes.size(); ++at)
      bytes[at] = static_cast<unsigned char>(at * 7 + 1);
    if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      ::close(fd);
      fd = -1;
    }
  }
  ~scratch_file() {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
  }
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;

  std::string path;
  int fd = -1;
};

bool read_whole_file(int fd, unsigned char* buffer) {
  for (std::size_t at = 0; at < file_size; at += read_size) {
    if (::pread(fd, buffer, read_size, static_cast<off_t>(at)) != static_cast<ssize_t>(read_size))
      return false;
  }
  return true;
}

void pread_at_distance(benchmark::State& state) {
  static const scratch_file file;
  const auto distance = static_cast<std::size_t>(state.range(0));
  const zel_host::page_aligned_bytes storage =
      zel_host::make_page_aligned_bytes(read_size + zel_host::page_alignment);
  unsigned char* const buffer = storage.get() + distance;
  if (file.fd < 0 || !read_whole_file(file.fd, buffer)) {
    state.SkipWithError("cannot make or read the scratch file");
    return;
  }
  for (auto _ : state) {
    if (!read_whole_file(file.fd, buffer)) {
      state.SkipWithError("a read fell short");
      return;
    }
    benchmark::DoNotOptimize(buffer[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

BENCHMARK(pread_at_distance)
    ->ArgName("distance")
    ->Arg(0)
    ->Arg(16)
    ->Arg(64)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
