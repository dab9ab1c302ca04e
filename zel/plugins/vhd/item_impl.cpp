// The disk item and its stream enumerator. The line of the handler in streams() is
// part of the log text that hosts see.
#include "zel/plugins/vhd/item_impl.hpp"

#include <exception>

#include "zel/plugins/vhd/catalog.hpp"
#include "zel/plugins/vhd/log_sink_scope.hpp"

namespace {

const char* name_for(std::size_t image_count) {
  return image_count > 1 ? "Virtual Hard Disks" : "Virtual Hard Disk";
}

using record_enumerator = rwb_enumerator<std::vector<vhd_info>::const_iterator>;

}  // namespace

item_impl::item_impl(const std::vector<vhd_info>& records, zel::log_sink* sink)
    : records(records), sink(sink), display_name(localize(name_for(records.size()))) {}

// Members go in reverse order: the name, then the records first to last.
void item_impl::destroy() { delete this; }

// The same pointer on every call, valid until destroy().
const char* item_impl::name() { return display_name.c_str(); }

// The host-defined queries: a disk item has none of those properties.
std::uint32_t item_impl::query_a() { return 0; }
std::uint32_t item_impl::query_b() { return 0; }
std::uint32_t item_impl::query_c() { return 0; }
bool item_impl::flag() { return true; }
std::uint64_t item_impl::wide_query() { return ~std::uint64_t{0}; }
std::uint32_t item_impl::query_d() { return 0; }
std::uint32_t item_impl::query_e() { return 0; }
std::uint32_t item_impl::query_f() { return 4; }
std::uint32_t item_impl::query_for(std::uint32_t) { return 0; }
void item_impl::notify() {}
std::uint32_t item_impl::query_g() { return 0; }

// Each call makes an independent enumerator that starts at the first record.
//
// The host sees a failure only as null. The reason goes to the item's log sink as one
// line that names this file and the line of the handler below; hosts and their users
// match on that text, so the handler must not move (a test pins the whole line).
zel::enumerator<zel::rwb>* item_impl::streams() {
  log_sink_scope scope(sink);
  try {
    // Only the enumerator's allocation can fail.
    return new record_enumerator(records.begin(), records.end());
  } catch (const std::exception& error) {
    log_exception(__FILE__, __LINE__ - 1, error.what());  // the line of the handler
  }
  return nullptr;
}
