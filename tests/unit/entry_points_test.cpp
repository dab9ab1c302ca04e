// The four entry points, linked statically: open's results and log lines, the current
// log sink around every boundary operation, id, and load/unload driving the catalog.
#include "zel/plugins/vhd/entry_points.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "hooked_stream.hpp"
#include "open_failures.hpp"
#include "recorded_catalog.hpp"
#include "recording_host.hpp"
#include "sample_images.hpp"
#include "zel/plugins/vhd/log_sink_scope.hpp"

namespace {

using test::bytes;
using test::recording_host;
using events = std::vector<std::string>;

// The builder stays at hand beside its image because it also gives the disk's contents, against
// which the session test compares what it reads.
const test::vhd_builder fixed = test::fixed_sample();
// Objects at namespace scope in one source file are initialised in the order of their definitions,
// so this line must stay below `fixed`.
const bytes fixed_image = fixed.image();
const bytes text_file = test::text_file();
// 36 characters of digits, letters and hyphens plus two braces make the 38 that the id test
// counts. The comparison is exact, so the lower-case "ecd" matters.
const char* const guid = "{801FCFA1-62B5-4ecd-B547-57573617478B}";

class open_fails : public testing::TestWithParam<test::open_failure> {};

// Also the sink that was current before the call is current again.
TEST_P(open_fails, with_one_log_line_and_null) {
  // `outer` stands for a sink that was current before the call. It must be current again
  // afterwards, and must not have received the failure's line.
  test::recording_log_sink outer;
  log_sink_scope scope(&outer);
  test::expect_open_to_fail(&open, GetParam());
  EXPECT_EQ(current_log_sink, &outer);
  EXPECT_TRUE(outer.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(cases, open_fails, testing::ValuesIn(test::open_failures()),
                         test::open_failure_name);

// A null sink means silence, not a fallback to the current sink. The host's objects are still
// released: the stream, then its enumerator, then the info.
TEST(open, with_a_null_sink_logs_nowhere) {
  recording_host host({text_file});
  test::recording_log_sink outer;
  log_sink_scope scope(&outer);
  EXPECT_EQ(open(&host.info, nullptr), nullptr);
  EXPECT_TRUE(outer.lines.empty());
  EXPECT_EQ(current_log_sink, &outer);
  EXPECT_EQ(host.events.events,
            (events{"next 0", "next 1", "destroy stream 0", "destroy enumerator", "destroy info"}));
}

TEST(open, lets_another_exception_pass_after_releasing_everything_and_restoring_the_sink) {
  // The log is declared before the objects that are given its address, so it is destroyed after
  // them.
  test::event_log log;
  test::recording_stream inner(fixed_image, "stream 0", &log);
  // An int is not derived from std::exception, so this stands for an exception that open() does
  // not turn into a log line and null. It is raised from size(), during the probe.
  test::hooked_stream raising(inner, [] { throw 42; });
  test::recording_stream_enumerator enumerator({&raising}, &log);
  test::recording_open_info info(&enumerator, &log);
  test::recording_log_sink outer, sink;
  log_sink_scope scope(&outer);

  EXPECT_THROW(open(&info, &sink), int);
  EXPECT_EQ(current_log_sink, &outer);
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_TRUE(outer.lines.empty());
  // There is no "next 1", unlike in the null-sink test: the exception comes while the first stream
  // is probed, before a second one is asked for.
  EXPECT_EQ(log.events,
            (events{"next 0", "destroy stream 0", "destroy enumerator", "destroy info"}));
}

// A whole session with the standard library's message facet: every boundary
// operation leaves the sink that was current before it.
TEST(entry_points, serve_a_whole_session_restoring_the_current_sink_after_each_operation) {
  recording_host host({fixed_image});
  test::recording_log_sink outer, sink;
  log_sink_scope scope(&outer);
  ASSERT_TRUE(load());

  zel::enumerator<zel::item>* images = open(&host.info, &sink);
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(current_log_sink, &outer);
  zel::item* item = images->next();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(current_log_sink, &outer);
  EXPECT_STREQ(item->name(), "Virtual Hard Disk");
  EXPECT_EQ(images->next(), nullptr);
  zel::enumerator<zel::rwb>* streams = item->streams();
  ASSERT_NE(streams, nullptr);
  EXPECT_EQ(current_log_sink, &outer);
  zel::rwb* disk = streams->next();
  ASSERT_NE(disk, nullptr);
  bytes contents(fixed.disk_size());
  // Positions and counts are in units once this is set, so the whole disk is its size in bytes
  // divided by 512.
  disk->set_unit(512);
  EXPECT_TRUE(disk->read(0, contents.data(), static_cast<std::uint32_t>(contents.size() / 512)));
  EXPECT_EQ(contents, fixed.disk());

  disk->destroy();
  streams->destroy();
  item->destroy();
  images->destroy();
  unload();
  // The host's stream enumerator goes first, while the stream and the info are released after it.
  // Each of the three is destroyed exactly once.
  EXPECT_EQ(host.events.events,
            (events{"next 0", "next 1", "destroy enumerator", "destroy stream 0", "destroy info"}));
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_TRUE(outer.lines.empty());
}

TEST(open, twice_with_the_same_content_gives_two_independent_image_enumerators) {
  recording_host first({fixed_image}), second({fixed_image});
  zel::enumerator<zel::item>* a = open(&first.info, nullptr);
  zel::enumerator<zel::item>* b = open(&second.info, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  a->destroy();
  // Destroying one enumerator releases its own host's info and leaves the other's alone. The
  // second must still deliver its image afterwards.
  EXPECT_EQ(first.info.destroy_count, 1);
  EXPECT_EQ(second.info.destroy_count, 0);
  zel::item* item = b->next();
  ASSERT_NE(item, nullptr);
  item->destroy();
  b->destroy();
  EXPECT_EQ(second.stream(0).destroy_count, 1);
  EXPECT_EQ(second.info.destroy_count, 1);
}

TEST(id, is_the_same_text_at_the_same_place_before_load_after_load_and_after_unload) {
  const char* before = id();
  ASSERT_TRUE(load());
  const char* loaded = id();
  unload();
  const char* after = id();
  EXPECT_STREQ(before, guid);
  // EXPECT_EQ on two char pointers compares addresses, while EXPECT_STREQ above compares the
  // characters. Together they check both the text and that it stays in one place.
  EXPECT_EQ(loaded, before);
  EXPECT_EQ(after, before);
  EXPECT_EQ(std::strlen(before), 38u);
}

// load names the catalog that the first lookup opens; unload closes it at most once;
// after unload and load the lookup takes the facet of that moment afresh.
TEST(entry_points, load_and_unload_drive_the_catalog) {
  test::facet_script first;
  first.translations["Virtual Hard Disk"] = "Virtuelle Festplatte";
  test::recorded_catalog catalog(first);
  unload();
  EXPECT_TRUE(catalog.calls.empty()) << "unload without load closes nothing";

  // Goes through a whole open, next and name cycle with a fresh host each time. The name is copied
  // into a string before the item that supplied it is destroyed.
  const auto item_name = [] {
    recording_host host({fixed_image});
    zel::enumerator<zel::item>* images = open(&host.info, nullptr);
    zel::item* item = images->next();
    const std::string name = item->name();
    item->destroy();
    images->destroy();
    return name;
  };
  EXPECT_TRUE(load());
  // A repeated load must not lead to a second open. Each item name still costs its own get, so two
  // names give two gets under one open, and the repeated unload adds no second close.
  EXPECT_TRUE(load());
  EXPECT_EQ(item_name(), "Virtuelle Festplatte");
  EXPECT_EQ(item_name(), "Virtuelle Festplatte");
  unload();
  unload();
  EXPECT_EQ(catalog.calls,
            (std::vector<std::string>{"open(zel_vhd)", "get(5, 0, 0, Virtual Hard Disk)",
                                      "get(5, 0, 0, Virtual Hard Disk)", "close(5)"}));

  test::facet_script second;
  // 9 differs from the first script's handle, so the recorded calls show which facet was used.
  // This script has no translation, which is why the name comes back in English.
  second.open_answer = 9;
  catalog.install(second);
  catalog.calls.clear();
  ASSERT_TRUE(load());
  EXPECT_EQ(item_name(), "Virtual Hard Disk");
  unload();
  EXPECT_EQ(catalog.calls, (std::vector<std::string>{
                               "open(zel_vhd)", "get(9, 0, 0, Virtual Hard Disk)", "close(9)"}));
}

}  // namespace
