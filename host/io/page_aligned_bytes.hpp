// A buffer of bytes that starts on a page boundary.
//
// Where a buffer starts matters to the kernel's copies into it: on the processors
// measured, a pread() from the page cache into a buffer 16 bytes past a page boundary
// ran at a fifth of the speed of one into a buffer at the boundary, or 64 bytes past
// it (bench/pread_alignment_bench). malloc() and new[] hand out large blocks 16 bytes
// past a page boundary. The file stream reads into such a buffer through a bounce
// buffer of its own, which costs a second copy; a buffer from here, such as zel-vhd's
// request buffer, takes a fixed image's reads directly.
#ifndef ZEL_HOST_IO_PAGE_ALIGNED_BYTES_HPP
#define ZEL_HOST_IO_PAGE_ALIGNED_BYTES_HPP

#include <cstddef>
#include <memory>
#include <new>

namespace zel_host {

constexpr std::size_t page_alignment = 4096;

struct page_aligned_delete {
  void operator()(unsigned char* bytes) const {
    ::operator delete[](bytes, std::align_val_t{page_alignment});
  }
};

// Owns `size` uninitialised bytes at a page boundary; throws std::bad_alloc when there
// is no memory for them.
using page_aligned_bytes = std::unique_ptr<unsigned char[], page_aligned_delete>;

inline page_aligned_bytes make_page_aligned_bytes(std::size_t size) {
  return page_aligned_bytes(
      static_cast<unsigned char*>(::operator new[](size, std::align_val_t{page_alignment})));
}

}  // namespace zel_host

#endif  // ZEL_HOST_IO_PAGE_ALIGNED_BYTES_HPP
