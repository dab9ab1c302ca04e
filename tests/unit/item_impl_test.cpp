// The disk item and its stream enumerator: constant answers, the name, the streams in
// record order, and who destroys the host streams when.
#include "zel/plugins/vhd/item_impl.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "recorded_catalog.hpp"
#include "recording_host.hpp"
#include "sample_images.hpp"
#include "zel/plugins/vhd/catalog.hpp"
#include "zel/plugins/vhd/log_sink_scope.hpp"
#include "zel/plugins/vhd/probe_vhd.hpp"

namespace {

using test::bytes;
using test::recording_host;
using events = std::vector<std::string>;

// An item made as the image enumerator makes one: from the records of streams that
// the probe accepted, the item then being their only holder. The host's events start
// empty.
zel::item* make_item(recording_host& host, zel::log_sink* sink = nullptr) {
  std::vector<vhd_info> records;
  for (const auto& stream : host.streams) {
    vhd_info record;
    // A non-fatal check, since this function returns a value. If the probe refuses an image, the
    // test is marked as failed but the item is still made from the record.
    EXPECT_TRUE(probe_vhd(make_handle<zel::rwb>(stream.get()), record));
    records.push_back(record);
  }
  // The local records disappear on return, which leaves the item as the last holder of each host
  // stream. The open info and the host's enumerator take no part, so later events concern streams
  // only.
  zel::item* item = new item_impl(records, sink);
  host.events.events.clear();
  return item;
}

// The whole virtual disk, read through `stream` in sectors.
bytes read_disk(zel::rwb& stream) {
  stream.set_unit(512);
  // The size is in bytes even though the unit is now 512, so the count passed to read() is the
  // size divided by 512: a disk of 8 KiB is read as 16 sectors. The size must be a multiple of
  // 512, or the tail would stay at the zeros the buffer starts with.
  bytes out(stream.size());
  EXPECT_TRUE(stream.read(0, out.data(), static_cast<std::uint32_t>(out.size() / 512)));
  return out;
}

class disk_item : public testing::Test {
 protected:
  // The builders are kept beside the host because their disk() gives the contents that a read
  // through the item must return. They come first, since the host is built from their images.
  const test::vhd_builder dynamic = test::dynamic_sample();
  const test::vhd_builder fixed = test::fixed_sample();
  recording_host host{{dynamic.image(), fixed.image()}};
};

TEST_F(disk_item, answers_its_constant_queries_without_calling_anything) {
  zel::item* item = make_item(host);
  // Each answer is widened to 64 bits so that one table can hold results of different types; a
  // true flag becomes 1. The entries pair up by index with the expected values below, so both
  // lists must change together.
  const std::vector<std::pair<const char*, std::function<std::uint64_t()>>> answers = {
      {"query_a", [&] { return item->query_a(); }},
      {"query_b", [&] { return item->query_b(); }},
      {"query_c", [&] { return item->query_c(); }},
      {"flag", [&] { return item->flag(); }},
      {"wide_query", [&] { return item->wide_query(); }},
      {"query_d", [&] { return item->query_d(); }},
      {"query_e", [&] { return item->query_e(); }},
      {"query_f", [&] { return item->query_f(); }},
      {"query_for(0)", [&] { return item->query_for(0); }},
      {"query_for(all ones)", [&] { return item->query_for(0xFFFFFFFF); }},
      {"query_g", [&] { return item->query_g(); }}};
  const std::vector<std::uint64_t> expected = {0, 0, 0, 1, 0xFFFFFFFFFFFFFFFF, 0, 0, 4, 0, 0, 0};
  // The probe in make_item has already called the streams, so the count is compared with this
  // starting value and not with zero.
  const std::size_t calls_before = host.stream(0).calls.size() + host.stream(1).calls.size();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].second(), expected[i]) << answers[i].first;
  }
  // Returns nothing to compare, so it is covered only by the checks that no stream was called and
  // no event logged.
  item->notify();
  EXPECT_EQ(host.stream(0).calls.size() + host.stream(1).calls.size(), calls_before);
  EXPECT_TRUE(host.events.events.empty());
  item->destroy();
}

// With no catalog name set, the name is the text the item asked for.
TEST(disk_item_name, is_singular_up_to_one_image_and_plural_beyond) {
  const bytes image = test::fixed_sample().image();
  // A count of 0 gives an item with no records, which the enumerator does not produce because it
  // raises when no image is found. The item still has to have a name then.
  const std::vector<std::pair<std::size_t, std::string>> cases = {{0, "Virtual Hard Disk"},
                                                                  {1, "Virtual Hard Disk"},
                                                                  {2, "Virtual Hard Disks"},
                                                                  {3, "Virtual Hard Disks"}};
  for (const auto& [count, expected] : cases) {
    recording_host host(std::vector<bytes>(count, image));
    zel::item* item = make_item(host);
    const char* name = item->name();
    EXPECT_EQ(std::string(name), expected) << count << " images";
    // Both sides are plain character pointers, so this compares addresses. The line after it
    // compares the text, to show that a repeated call leaves it intact.
    EXPECT_EQ(item->name(), name) << "the same pointer on every call";
    EXPECT_EQ(std::string(item->name()), expected);
    item->destroy();
  }
}

TEST_F(disk_item, takes_its_name_from_the_catalog) {
  test::facet_script script;
  // Keyed by the plural, because the fixture's host offers two images. A lookup of the singular
  // would find no translation here.
  script.translations["Virtual Hard Disks"] = "Virtuelle Festplatten";
  test::recorded_catalog catalog(script);
  set_catalog_name("zel_vhd");
  zel::item* item = make_item(host);
  EXPECT_STREQ(item->name(), "Virtuelle Festplatten");
  // The exact list shows one open and one lookup for both making the item and asking for its name.
  EXPECT_EQ(catalog.calls,
            (std::vector<std::string>{"open(zel_vhd)", "get(5, 0, 0, Virtual Hard Disks)"}));
  item->destroy();
}

TEST_F(disk_item, yields_one_stream_per_record_in_order_then_null) {
  zel::item* item = make_item(host);
  zel::enumerator<zel::rwb>* streams = item->streams();
  ASSERT_NE(streams, nullptr);
  zel::rwb* a = streams->next();
  zel::rwb* b = streams->next();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(a->origin(), "stream 0");
  EXPECT_STREQ(b->origin(), "stream 1");
  EXPECT_EQ(read_disk(*a), dynamic.disk());
  EXPECT_EQ(read_disk(*b), fixed.disk());
  // Both disks are still alive at this point, and the end is reported again on a repeated call.
  EXPECT_EQ(streams->next(), nullptr);
  EXPECT_EQ(streams->next(), nullptr);
  a->destroy();
  b->destroy();
  streams->destroy();
  EXPECT_TRUE(host.events.events.empty()) << "the item still holds both host streams";
  item->destroy();
}

TEST_F(disk_item, each_streams_call_starts_an_independent_enumerator_over_shared_host_streams) {
  zel::item* item = make_item(host);
  zel::enumerator<zel::rwb>* first = item->streams();
  zel::enumerator<zel::rwb>* second = item->streams();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  zel::rwb* first_a = first->next();
  zel::rwb* second_a = second->next();
  zel::rwb* second_b = second->next();
  // The second enumerator runs to its end while the first has yielded only one disk. A position
  // shared between them would make the next call on the first answer null instead of stream 1.
  EXPECT_EQ(second->next(), nullptr);
  zel::rwb* first_b = first->next();
  EXPECT_EQ(first->next(), nullptr);
  EXPECT_STREQ(first_a->origin(), "stream 0");
  EXPECT_STREQ(second_a->origin(), "stream 0");
  EXPECT_STREQ(second_b->origin(), "stream 1");
  EXPECT_STREQ(first_b->origin(), "stream 1");
  first->destroy();
  second->destroy();
  item->destroy();
  first_a->destroy();
  second_b->destroy();
  // After these releases stream 0 is held only by second_a and stream 1 only by first_b. The two
  // enumerators and the item are already gone, so the disks alone keep the host streams alive.
  EXPECT_TRUE(host.events.events.empty()) << "each host stream still has a holder";
  second_a->destroy();
  first_b->destroy();
  // The order comes from which last holder goes first, not from the order of the records.
  EXPECT_EQ(host.events.events, (events{"destroy stream 0", "destroy stream 1"}));
}

TEST_F(disk_item, destroyed_with_no_stream_alive_destroys_its_host_streams_in_record_order) {
  zel::item* item = make_item(host);
  zel::enumerator<zel::rwb>* streams = item->streams();
  // The disk shares its host stream with the item, so destroying it early must not destroy the
  // stream under the item.
  streams->next()->destroy();
  streams->destroy();
  EXPECT_TRUE(host.events.events.empty()) << "an enumerator releases nothing but itself";
  item->destroy();
  EXPECT_EQ(host.events.events, (events{"destroy stream 0", "destroy stream 1"}));
}

TEST_F(disk_item, a_virtual_disk_stream_outlives_its_item_and_keeps_its_host_stream) {
  zel::item* item = make_item(host);
  zel::enumerator<zel::rwb>* streams = item->streams();
  zel::rwb* a = streams->next();
  streams->destroy();
  item->destroy();
  // Only stream 1 goes with the item, since no disk was made for it. Stream 0 is still held by the
  // disk.
  EXPECT_EQ(host.events.events, events{"destroy stream 1"});
  // A full read needs both the host stream and what the probe recorded about the image, so neither
  // may depend on the destroyed item.
  EXPECT_EQ(read_disk(*a), dynamic.disk());
  a->destroy();
  EXPECT_EQ(host.events.events, (events{"destroy stream 1", "destroy stream 0"}));
  // The counts catch a second destroy of a stream that passed from the item to its disk.
  EXPECT_EQ(host.stream(0).destroy_count, 1);
  EXPECT_EQ(host.stream(1).destroy_count, 1);
}

TEST_F(disk_item, streams_restores_the_sink_that_was_current) {
  test::recording_log_sink outer, own;
  zel::item* item = make_item(host, &own);
  // Puts a different sink in place than the item's own, so that a streams() call that left its own
  // sink installed would be noticed.
  log_sink_scope scope(&outer);
  zel::enumerator<zel::rwb>* streams = item->streams();
  EXPECT_EQ(current_log_sink, &outer);
  EXPECT_TRUE(outer.lines.empty());
  EXPECT_TRUE(own.lines.empty());
  streams->destroy();
  item->destroy();
}

}  // namespace
