// The images that the boundary tests offer: small, with contents that differ from
// sector to sector, so that a read from the wrong place shows.
#ifndef ZEL_TESTS_UNIT_SAMPLE_IMAGES_HPP
#define ZEL_TESTS_UNIT_SAMPLE_IMAGES_HPP

#include <string>

#include "vhd_builder.hpp"

namespace test {

// Three 1 MiB blocks; the middle one is not allocated and reads as zeros.
inline vhd_builder dynamic_sample() {
  return vhd_builder::dynamic(3 * mib, 1 * mib).fill_block(2).fill_block(0);
}

inline vhd_builder fixed_sample() {
  return vhd_builder::fixed(64 * kib)
      .write(0, counting_bytes(1500))
      .write(60 * kib, counting_bytes(700, 9));
}

// Large enough for the probe to read a footer from it, and not an image.
inline bytes text_file() {
  const std::string line = "Not a disk image, just some lines of text.\n";
  bytes out;
  while (out.size() < 3000) out.insert(out.end(), line.begin(), line.end());
  return out;
}

}  // namespace test

#endif  // ZEL_TESTS_UNIT_SAMPLE_IMAGES_HPP
