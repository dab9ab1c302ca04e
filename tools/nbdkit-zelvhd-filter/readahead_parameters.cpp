#include "readahead_parameters.hpp"

#include <algorithm>
#include <string>

#include "host/error.hpp"

namespace {

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t grain = 256 * 1024;
constexpr std::uint64_t smallest_fetch = 2 * mib;
constexpr std::uint64_t largest_fetch = 8 * mib;

}  // namespace

zel_host::readahead_settings readahead_settings_for(const readahead_parameters& parameters) {
  if (parameters.memory < mib) {
    throw zel_host::error("zelvhd-memory=" + std::to_string(parameters.memory) +
                          " is too little: the read-ahead wants 1M at least");
  }
  if (parameters.window && *parameters.window > parameters.memory) {
    throw zel_host::error("zelvhd-window=" + std::to_string(*parameters.window) +
                          " is more than zelvhd-memory=" + std::to_string(parameters.memory));
  }
  if (parameters.contexts > most_readahead_contexts) {
    throw zel_host::error("zelvhd-contexts=" + std::to_string(parameters.contexts) +
                          " is more than " + std::to_string(most_readahead_contexts));
  }
  zel_host::readahead_settings settings;
  settings.memory_bound = parameters.memory;
  // A quarter of the memory at most, so that pieces being read and being fetched fit
  // beside one another.
  settings.largest_fetch = std::clamp(parameters.memory / 4 / grain * grain, grain, largest_fetch);
  settings.smallest_fetch = std::min(smallest_fetch, settings.largest_fetch);
  settings.largest_window = parameters.window.value_or(parameters.memory / 4 * 3);
  // More contexts are more connections to a server below: only once a wait shows the
  // link has room for them.
  settings.open_lanes_once_reads_wait = true;
  return settings;
}
