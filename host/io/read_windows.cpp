#include "host/io/read_windows.hpp"

#include <cstdlib>
#include <new>

namespace zel_host {

read_windows::read_windows()
    : storage(static_cast<unsigned char*>(std::aligned_alloc(
          io_tuning::page_size, (count + 1) * window_size + io_tuning::page_size))),
      bounce_bytes(storage + count * window_size) {
  if (storage == nullptr) throw std::bad_alloc();
  for (int index = 0; index < count; ++index) {
    windows[index].bytes = storage + index * window_size;
  }
}

read_windows::~read_windows() { std::free(storage); }

}  // namespace zel_host
