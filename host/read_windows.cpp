/*
 * Splits one page-aligned allocation into equal stretches, so all the windows share `storage`'s
 * lifetime.
 */
#include "host/read_windows.hpp"

namespace zel_host {

read_windows::read_windows() : storage(make_page_aligned_bytes(count * window_size)) {
  for (int index = 0; index < count; ++index) {
    windows[index].bytes = storage.get() + index * window_size;
  }
}

}  // namespace zel_host
