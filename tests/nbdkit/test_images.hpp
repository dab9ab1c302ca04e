// The VHD images that the NBD tests serve, written into a test's scratch directory.
#ifndef ZEL_TESTS_NBDKIT_TEST_IMAGES_HPP
#define ZEL_TESTS_NBDKIT_TEST_IMAGES_HPP

#include <string>

#include "scratch_dir.hpp"
#include "vhd_builder.hpp"

namespace nbd_test {

// The creator "qem2" tells qemu-img, the oracle, to take the disk's size from the
// footer rather than from the geometry.
inline test::vhd_builder for_qemu(test::vhd_builder builder) { return builder.creator("qem2"); }

// A 3 MiB fixed image of counting bytes.
inline test::vhd_builder fixed_image() {
  return for_qemu(
      test::vhd_builder::fixed(3 * test::mib).write(0, test::counting_bytes(3 * test::mib)));
}

// A 12 MiB dynamic image of 2 MiB blocks: blocks 0, 2 and 5 hold patterns, block 3 is
// allocated and all zeros, blocks 1 and 4 are unallocated; a few odd bytes lie in block 2.
inline test::vhd_builder dynamic_image() {
  return for_qemu(test::vhd_builder::dynamic(12 * test::mib)
                      .fill_block(5)
                      .fill_block(0)
                      .allocate(3)
                      .fill_block(2)
                      .write(4 * test::mib + 1000, test::counting_bytes(777, 9)));
}

// A dynamic image of one 2 MiB block whose footer claims a disk of `size` bytes, as its
// original and its current size (the module serves it; a read past the block fails).
inline test::vhd_builder claiming(std::uint64_t size) {
  return for_qemu(test::vhd_builder::dynamic(2 * test::mib))
      .footer_u64(40, size)
      .footer_u64(48, size);
}

// A dynamic image of `mib` MiB in 512 KiB blocks, every third one unallocated: many
// blocks, so that parallel requests land in different blocks, on block edges and in
// blocks that the image does not store.
inline test::vhd_builder busy_image(std::uint32_t mib) {
  test::vhd_builder builder = test::vhd_builder::dynamic(mib * test::mib, 512 * test::kib);
  for (std::uint32_t block = 0; block < 2 * mib; ++block) {
    if (block % 3 != 1) builder.fill_block(block);
  }
  return for_qemu(builder);
}

// Writes the image of `builder` as `name` in `dir` and answers its path.
inline std::string write_image(const tool_test::scratch_dir& dir, const std::string& name,
                               const test::vhd_builder& builder) {
  return dir.write(name, builder.image());
}

}  // namespace nbd_test

#endif  // ZEL_TESTS_NBDKIT_TEST_IMAGES_HPP
