// Whole sessions through the loaded module, as a host runs them: load, id, open, the
// item, its streams, reads, the destroy of every object, unload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "loaded_module.hpp"
#include "open_failures.hpp"
#include "recording_host.hpp"
#include "sample_images.hpp"

namespace {

using test::bytes;
using test::recording_host;
using events = std::vector<std::string>;

const test::vhd_builder dynamic = test::dynamic_sample();
const test::vhd_builder fixed = test::fixed_sample();
const bytes dynamic_image = dynamic.image(), fixed_image = fixed.image();
const bytes dynamic_disk = dynamic.disk(), fixed_disk = fixed.disk();

// `count` bytes of the virtual disk from byte `position`, read in the unit `unit`.
bytes read_range(zel::rwb& stream, std::uint32_t unit, std::uint64_t position,
                 std::uint64_t count) {
  stream.set_unit(unit);
  bytes out(count);
  EXPECT_TRUE(stream.read(position / unit, out.data(), static_cast<std::uint32_t>(count / unit)));
  return out;
}

bytes slice(const bytes& disk, std::uint64_t position, std::uint64_t count) {
  return bytes(disk.begin() + static_cast<std::ptrdiff_t>(position),
               disk.begin() + static_cast<std::ptrdiff_t>(position + count));
}

class module_session : public testing::Test {
 protected:
  test::loaded_module module;
};

TEST_F(module_session, reads_a_dynamic_and_a_fixed_image_and_ends_every_host_object_once) {
  recording_host host({dynamic_image, test::text_file(), fixed_image});
  test::recording_log_sink sink;
  ASSERT_TRUE(module.load());
  EXPECT_STREQ(module.id(), "{801FCFA1-62B5-4ecd-B547-57573617478B}");

  zel::enumerator<zel::item>* images = module.open(&host.info, &sink);
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(host.events.events, (events{"next 0", "next 1", "next 2", "destroy stream 1", "next 3",
                                        "destroy enumerator"}));
  zel::item* item = images->next();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(images->next(), nullptr);
  EXPECT_STREQ(item->name(), "Virtual Hard Disks");
  zel::enumerator<zel::rwb>* streams = item->streams();
  ASSERT_NE(streams, nullptr);
  zel::rwb* a = streams->next();
  zel::rwb* b = streams->next();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(streams->next(), nullptr);

  EXPECT_EQ(a->size(), dynamic_disk.size());
  EXPECT_EQ(b->size(), fixed_disk.size());
  EXPECT_EQ(read_range(*a, 512, 0, dynamic_disk.size()), dynamic_disk);
  EXPECT_EQ(read_range(*b, 512, 0, fixed_disk.size()), fixed_disk);
  // In bytes, from inside a sector of the first block into the unallocated one.
  EXPECT_EQ(read_range(*a, 1, test::mib - 700, 1500), slice(dynamic_disk, test::mib - 700, 1500));
  EXPECT_EQ(read_range(*b, 1, 1000, 3000), slice(fixed_disk, 1000, 3000));

  host.events.events.clear();
  a->destroy();
  streams->destroy();
  item->destroy();
  EXPECT_EQ(host.events.events, events{"destroy stream 0"});
  images->destroy();
  EXPECT_EQ(read_range(*b, 512, 0, fixed_disk.size()), fixed_disk) << "outliving its item";
  b->destroy();
  module.unload();
  EXPECT_EQ(host.events.events, (events{"destroy stream 0", "destroy info", "destroy stream 2"}));
  for (const auto& stream : host.streams) EXPECT_EQ(stream->destroy_count, 1) << stream->name;
  EXPECT_EQ(host.enumerator.destroy_count, 1);
  EXPECT_EQ(host.info.destroy_count, 1);
  EXPECT_TRUE(sink.lines.empty());
}

// The objects a session hands out, destroyed in every order that a host may use: any,
// as long as the stream enumerator goes before its item. After each destroy, exactly
// the host objects whose last holder has gone are destroyed, and the virtual disk
// streams still alive still read.
enum handed_out { image_enumerator, item, stream_enumerator, disk_a, disk_b, object_count };

TEST_F(module_session, ends_each_host_object_with_its_last_holder_in_every_allowed_order) {
  std::vector<int> order = {image_enumerator, item, stream_enumerator, disk_a, disk_b};
  int orders = 0;
  do {
    const auto position = [&](int object) {
      return std::find(order.begin(), order.end(), object) - order.begin();
    };
    if (position(stream_enumerator) > position(item)) continue;
    ++orders;
    recording_host host({dynamic_image, fixed_image});
    ASSERT_TRUE(module.load());
    zel::enumerator<zel::item>* images = module.open(&host.info, nullptr);
    ASSERT_NE(images, nullptr);
    zel::item* disk_item = images->next();
    ASSERT_NE(disk_item, nullptr);
    zel::enumerator<zel::rwb>* streams = disk_item->streams();
    zel::rwb* disks[] = {streams->next(), streams->next()};
    zel::destroyable* objects[object_count] = {images, disk_item, streams, disks[0], disks[1]};
    const bytes* contents[] = {&dynamic_disk, &fixed_disk};

    bool gone[object_count] = {};
    for (int object : order) {
      objects[object]->destroy();
      gone[object] = true;
      SCOPED_TRACE("after destroying object " + std::to_string(object) + " of order " +
                   testing::PrintToString(order));
      EXPECT_EQ(host.info.destroy_count, gone[image_enumerator] ? 1 : 0);
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(host.stream(k).destroy_count, gone[item] && gone[disk_a + k] ? 1 : 0);
        if (!gone[disk_a + k]) {
          EXPECT_EQ(read_range(*disks[k], 512, 0, 4096), slice(*contents[k], 0, 4096));
        }
      }
    }
    module.unload();
    EXPECT_EQ(host.enumerator.destroy_count, 1);
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 60);
}

class module_open_fails : public testing::TestWithParam<test::open_failure> {
 protected:
  test::loaded_module module;
};

TEST_P(module_open_fails, with_one_log_line_and_null) {
  ASSERT_TRUE(module.load());
  test::expect_open_to_fail(module.open, GetParam());
  module.unload();
}

INSTANTIATE_TEST_SUITE_P(cases, module_open_fails, testing::ValuesIn(test::open_failures()),
                         test::open_failure_name);

// A freshly loaded module: id is constant; load and unload may repeat, and unload may
// come without load.
TEST_F(module_session, answers_id_alike_in_every_state_and_takes_repeated_load_and_unload) {
  const char* before = module.id();
  module.unload();
  ASSERT_TRUE(module.load());
  ASSERT_TRUE(module.load());
  const char* loaded = module.id();
  module.unload();
  module.unload();
  EXPECT_STREQ(before, "{801FCFA1-62B5-4ecd-B547-57573617478B}");
  EXPECT_EQ(loaded, before);
  EXPECT_EQ(module.id(), before);
}

}  // namespace
