// Hostile and damaged images, built in memory, each with what the module does with it:
// refuses it when it is opened, or gives a disk whose one read (the row's) fails,
// delivers zeros, or delivers the bytes at a known place of the image. The module's own
// tests drive each through a whole session; the hosts' tests hold their look at an
// image to the module's verdict on the same rows.
#ifndef ZEL_TESTS_SUPPORT_HOSTILE_IMAGE_TABLE_HPP
#define ZEL_TESTS_SUPPORT_HOSTILE_IMAGE_TABLE_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vhd_builder.hpp"

namespace test {

enum class hostile_outcome { refused, fails, zeros, data };

struct hostile_read {
  std::uint32_t unit = 512;
  std::uint64_t position = 0;
  std::uint32_t count = 1;
};

struct hostile_case {
  std::string name;
  std::function<bytes()> image;
  hostile_outcome expected;
  hostile_read read = {};
  // hostile_outcome::data: where the bytes read lie in the image.
  std::uint64_t data_at = 0;
  // The read is answered without a host read, and writes nothing on failure.
  bool host_untouched = false;
};

// Images cut short at each structure's edge, then images whose fields hold hostile values.
std::vector<hostile_case> hostile_cases();

}  // namespace test

#endif  // ZEL_TESTS_SUPPORT_HOSTILE_IMAGE_TABLE_HPP
