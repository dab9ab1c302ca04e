/*
 * Opens the module once, keeps the first item that it yields, and gives out that item's streams in
 * passes. Construction fails unless there is an item, so the later calls use `found` without a
 * check.
 */
#include "host/session/disk_session.hpp"

#include <utility>

#include "host/error.hpp"

namespace zel_host {

disk_session::disk_session(const loaded_module& module, owned<zel::open_info> info,
                           zel::log_sink* sink)
    : items(module.open(std::move(info), sink)) {
  if (!items) throw rejected("the module accepted none of the files offered");
  found = own(items->next());
  if (!found) throw rejected("the module yielded no disk item");
}

std::vector<owned<zel::rwb>> disk_session::disks() const {
  const std::lock_guard<std::mutex> one_at_a_time(item_calls);
  // Declared after the lock, so that the enumerator is destroyed while the mutex is still held.
  const owned<zel::enumerator<zel::rwb>> streams = own(found->streams());
  if (!streams) throw error("the disk item gave no streams");
  std::vector<owned<zel::rwb>> result;
  while (owned<zel::rwb> stream = own(streams->next())) result.push_back(std::move(stream));
  return result;
}

owned<zel::rwb> disk_session::disk(std::size_t index) const {
  std::vector<owned<zel::rwb>> pass = disks();
  if (index >= pass.size()) throw error("the disk item gave fewer streams than before");
  return std::move(pass[index]);
}

}  // namespace zel_host
