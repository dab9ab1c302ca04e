// The plugin below the filter (and the filters between) as a source of byte ranges for
// the read-ahead cache (host/io/remote/readahead_cache.hpp): lane 0 is the connection's
// own context; each further lane is a context of its own, opened by the lane's thread
// when the cache starts, so that they open at once and after the first read, not one
// after another before it. A plugin that serves one request of a connection at a time
// (nbdkit's curl plugin) then has a fetch running on each context at once, as on so many
// connections.
#ifndef ZEL_NBDKIT_FILTER_PLUGIN_BELOW_HPP
#define ZEL_NBDKIT_FILTER_PLUGIN_BELOW_HPP

#include <nbdkit-filter.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/io/remote/range_source.hpp"

class plugin_below final : public zel_host::range_source {
 public:
  // The `size` bytes of the connection's context `own` (valid until this is destroyed),
  // with `more` contexts of `backend` beside it for the lanes beyond the first. Each is
  // opened on the default export, and used only when its size is `size`: another
  // context must not give the cache another disk's bytes. `name` names the export in
  // debug messages.
  plugin_below(nbdkit_next* own, nbdkit_backend* backend, std::uint64_t size, std::size_t more,
               std::string name);
  // Finalizes and closes the contexts it opened.
  ~plugin_below() override;
  plugin_below(const plugin_below&) = delete;
  plugin_below& operator=(const plugin_below&) = delete;

  std::uint64_t size() const override { return length; }
  std::size_t lanes() const override { return contexts.size(); }
  std::optional<zel_host::range_failure> open_lane(std::size_t lane) override;
  std::optional<zel_host::range_failure> fetch(std::size_t lane, void* buffer, std::uint64_t count,
                                               std::uint64_t offset) override;

 private:
  nbdkit_backend* const backend;
  const std::uint64_t length;
  const std::string name;
  // By lane; null for a lane not open. Each entry is set by its lane's thread alone.
  std::vector<nbdkit_next*> contexts;
};

#endif  // ZEL_NBDKIT_FILTER_PLUGIN_BELOW_HPP
