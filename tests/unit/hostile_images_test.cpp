// Hostile and damaged images, each driven through a whole session of the module's entry
// points (open, the item, its stream, one read) with its expected outcome: refused by
// the probe, a read that answers false, zeros, or the bytes at a known place of the
// image. None may crash or read outside a buffer (the sanitizer build runs this too),
// and in every row each host object is destroyed exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hostile_image_table.hpp"
#include "recording_host.hpp"
#include "zel/plugins/vhd/entry_points.hpp"

namespace {

using outcome = test::hostile_outcome;
using test::bytes;
using test::hostile_case;
using test::kib;

// A buffer filled with a byte that the rows' expected contents do not hold in long
// runs, so that a write shows. Ranges of gigabytes get a short one: they must write
// nothing, and the sanitizers report a write past it.
bytes untouched_buffer(std::uint64_t length) {
  return bytes(std::min<std::uint64_t>(length, 64 * kib), 0xEE);
}

// Opens `image` through the entry points, reads it as the case asks, and destroys
// every object the module handed out.
void run(const hostile_case& c, const bytes& image, test::recording_host& host) {
  test::recording_log_sink sink;
  zel::enumerator<zel::item>* images = open(&host.info, &sink);
  if (c.expected == outcome::refused) {
    EXPECT_EQ(images, nullptr);
    EXPECT_EQ(sink.lines.size(), 1u);
    return;
  }
  ASSERT_NE(images, nullptr) << (sink.lines.empty() ? "" : sink.lines.front());
  zel::item* item = images->next();
  images->destroy();
  ASSERT_NE(item, nullptr);
  zel::enumerator<zel::rwb>* streams = item->streams();
  ASSERT_NE(streams, nullptr);
  zel::rwb* disk = streams->next();
  streams->destroy();
  item->destroy();
  ASSERT_NE(disk, nullptr);

  const test::hostile_read& read = c.read;
  const std::uint64_t length = std::uint64_t{read.count} * read.unit;
  bytes buffer = untouched_buffer(length);
  disk->set_unit(read.unit);
  const std::size_t calls_before = host.stream(0).calls.size();
  const bool delivered = disk->read(read.position, buffer.data(), read.count);
  if (c.host_untouched) {
    EXPECT_EQ(host.stream(0).calls.size(), calls_before) << "the read reached the host";
  }
  disk->destroy();
  switch (c.expected) {
    case outcome::fails:
      EXPECT_FALSE(delivered);
      if (c.host_untouched) {
        EXPECT_EQ(buffer, untouched_buffer(length));
      }
      break;
    case outcome::zeros:
      EXPECT_TRUE(delivered);
      EXPECT_EQ(buffer, bytes(length, 0));
      break;
    case outcome::data:
      EXPECT_TRUE(delivered);
      ASSERT_LE(c.data_at + length, image.size());
      EXPECT_EQ(buffer, bytes(image.begin() + static_cast<std::ptrdiff_t>(c.data_at),
                              image.begin() + static_cast<std::ptrdiff_t>(c.data_at + length)));
      break;
    case outcome::refused:
      break;
  }
}

TEST(hostile_images, each_has_its_outcome_and_ends_every_host_object_once) {
  for (const hostile_case& c : test::hostile_cases()) {
    SCOPED_TRACE(c.name);
    const bytes image = c.image();
    test::recording_host host({image});
    run(c, image, host);
    EXPECT_EQ(host.stream(0).destroy_count, 1);
    EXPECT_EQ(host.enumerator.destroy_count, 1);
    EXPECT_EQ(host.info.destroy_count, 1);
  }
}

}  // namespace
