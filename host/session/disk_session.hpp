// One open() of a set of streams, and the disk item that it found.
#ifndef ZEL_HOST_SESSION_DISK_SESSION_HPP
#define ZEL_HOST_SESSION_DISK_SESSION_HPP

#include <cstddef>
#include <mutex>
#include <vector>

#include "host/owned.hpp"
#include "host/session/loaded_module.hpp"
#include "zel/zel.hpp"

namespace zel_host {

// Opens `info` with the module and takes the first item that the module yields. The
// item and its enumerator are destroyed with the session; the streams from disks()
// may outlive it, but not the module. The session must not outlive `module` or
// `sink`.
class disk_session {
 public:
  // Throws zel_host::rejected when the module accepts none of the streams (its open()
  // answers null) or yields no item; the module's reason went to `sink`.
  disk_session(const loaded_module& module, owned<zel::open_info> info, zel::log_sink* sink);

  zel::item& item() const { return *found; }

  // One pass over the item's streams: a virtual disk per accepted image, in the order
  // the images were offered. Each call gives new, independent streams, so that distinct
  // passes may be read on different threads. The pass's enumerator is destroyed before
  // this returns, as the item requires. Throws zel_host::error when the item gives no
  // enumerator. Any thread: the calls on the item are made one thread at a time.
  std::vector<owned<zel::rwb>> disks() const;

  // The stream of disk `index` (counted from 0) from a new pass of disks(): a stream of
  // its own, which another thread may read while the others are read. Throws what
  // disks() throws, or zel_host::error when the pass holds no such disk. Any thread.
  owned<zel::rwb> disk(std::size_t index) const;

 private:
  owned<zel::enumerator<zel::item>> items;
  owned<zel::item> found;
  mutable std::mutex item_calls;
};

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_DISK_SESSION_HPP
