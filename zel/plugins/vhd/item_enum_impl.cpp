#include "zel/plugins/vhd/item_enum_impl.hpp"

#include <exception>
#include <new>

#include "zel/plugins/vhd/item_impl.hpp"
#include "zel/plugins/vhd/log_sink_scope.hpp"
#include "zel/plugins/vhd/probe_vhd.hpp"

// Nothing is held yet when info is null; from the handle on, info is ours.
static shared_handle<zel::open_info> hold(zel::open_info* info) {
  if (info == nullptr) throw destroyable_ptr_null();
  return make_handle(info);
}

item_enum_impl::item_enum_impl(zel::open_info* info, zel::log_sink* sink)
    : info(hold(info)), sink(sink) {
  collect_images();
}

void item_enum_impl::collect_images() {
  zel::enumerator<zel::rwb>* host_streams = info->streams();
  if (host_streams == nullptr) throw destroyable_ptr_null();
  // Declared in the order of release on the way out: the current stream first, then
  // the scratch record, then the host's enumerator.
  const shared_handle<zel::enumerator<zel::rwb>> streams = make_handle(host_streams);
  vhd_info scratch;
  shared_handle<zel::rwb> current;
  for (;;) {
    // Replacing the handle destroys a stream that the probe rejected last time,
    // after the host has handed out the next one.
    current = make_handle(streams->next());
    if (!current) break;
    if (probe_vhd(current, scratch)) records.push_back(scratch);
  }
  if (records.empty()) throw std::exception();
}

void item_enum_impl::destroy() {
  this->~item_enum_impl();
  ::operator delete(this);
}

// The host sees a failure only as null; the reason goes to the sink as one line that
// names this file and the line of the handler below, which must not move.
zel::item* item_enum_impl::next() {
  if (records.empty()) return nullptr;
  log_sink_scope scope(sink);
  try {
    // Drained from here on, whatever happens; on failure the local records go before
    // the report, destroying streams that nothing else holds.
    const std::vector<vhd_info> taken = std::move(records);
    records.clear();
    return new item_impl(taken, sink);
  } catch (const std::exception& error) {
    log_exception(__FILE__, __LINE__ - 1, error.what());  // the line of the handler
  }
  return nullptr;
}
