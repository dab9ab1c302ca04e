#include "plugin_below.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <limits>
#include <utility>

namespace {

// Ends a context that open_lane() opened and prepared.
void close_context(nbdkit_next* context) {
  context->finalize(context);
  nbdkit_next_context_close(context);
}

}  // namespace

plugin_below::plugin_below(nbdkit_next* own, nbdkit_backend* backend, std::uint64_t size,
                           std::size_t more, std::string name)
    : backend(backend), length(size), name(std::move(name)), contexts(1 + more, nullptr) {
  contexts[0] = own;
}

plugin_below::~plugin_below() {
  for (std::size_t lane = 1; lane < contexts.size(); ++lane) {
    if (contexts[lane] != nullptr) close_context(contexts[lane]);
  }
}

std::optional<zel_host::range_failure> plugin_below::open_lane(std::size_t lane) {
  // Shared: a context of no connection, so that a thread of the filter may open it.
  nbdkit_next* context = nbdkit_next_context_open(backend, 1, "", 1);
  if (context == nullptr) return zel_host::range_failure{EIO, "no more contexts of the plugin"};
  if (context->prepare(context) == -1) {
    nbdkit_next_context_close(context);
    return zel_host::range_failure{EIO, "a further context of the plugin failed to prepare"};
  }
  // nbdkit lets a context read only once it was asked its size. One of another size
  // serves another disk, or cannot say: its bytes are not this connection's.
  if (context->get_size(context) != static_cast<std::int64_t>(length)) {
    close_context(context);
    return zel_host::range_failure{EIO, "a further context of the plugin has another size"};
  }
  contexts[lane] = context;
  nbdkit_debug("zelvhd: %s: context %zu open", name.c_str(), lane);
  return std::nullopt;
}

std::optional<zel_host::range_failure> plugin_below::fetch(std::size_t lane, void* buffer,
                                                           std::uint64_t count,
                                                           std::uint64_t offset) {
  nbdkit_next* next = contexts[lane];
  auto* out = static_cast<char*>(buffer);
  // In pieces no larger than an NBD request may be, so that no plugin sees a larger one.
  constexpr std::uint64_t most_at_once = 64 * 1024 * 1024;
  while (count > 0) {
    const auto piece = static_cast<std::uint32_t>(std::min(count, most_at_once));
    int error = 0;
    if (next->pread(next, out, piece, offset, 0, &error) == -1) {
      // The plugin has said why in nbdkit's log; the errno is what the client gets.
      return zel_host::range_failure{error > 0 ? error : EIO, ""};
    }
    out += piece;
    offset += piece;
    count -= piece;
  }
  return std::nullopt;
}
