// The filter's read-ahead parameters, as nbdkit's own cache and readahead filters have
// theirs: zelvhd-memory=SIZE (the bound on each connection's buffers), zelvhd-window=SIZE
// (the most it fetches ahead of the reads) and zelvhd-contexts=N (contexts of the plugin
// below beside the connection's own, one fetch running on each), turned into the
// settings of each connection's read-ahead cache (host/io/remote/readahead_cache.hpp).
#ifndef ZEL_NBDKIT_FILTER_READAHEAD_PARAMETERS_HPP
#define ZEL_NBDKIT_FILTER_READAHEAD_PARAMETERS_HPP

#include <cstddef>
#include <cstdint>
#include <optional>

#include "host/io/remote/readahead_cache.hpp"

struct readahead_parameters {
  // 64 MiB: at a round trip of 50 ms, 48 MiB in flight carry about 1 GB/s.
  std::uint64_t memory = 64 * 1024 * 1024;
  // None: three quarters of the memory, leaving the rest to pieces being read.
  std::optional<std::uint64_t> window;
  // 7: with the connection's own, 8 fetches at once; qemu's http driver keeps about 7.
  std::size_t contexts = 7;
};

// The most contexts beside the connection's own.
constexpr std::size_t most_readahead_contexts = 63;

// The cache's settings for `parameters`: fetches of 2 MiB to 8 MiB, or less where a
// quarter of the memory is less. Throws zel_host::error with the reason for a memory below 1 MiB,
// a window above the memory, or more than most_readahead_contexts contexts.
zel_host::readahead_settings readahead_settings_for(const readahead_parameters& parameters);

#endif  // ZEL_NBDKIT_FILTER_READAHEAD_PARAMETERS_HPP
