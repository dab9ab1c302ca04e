// The image enumerator: which streams it keeps, when it destroys each host object on
// success and on every failure of its construction, and its one disk item.
#include "zel/plugins/vhd/item_enum_impl.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "expected_log_line.hpp"
#include "hooked_stream.hpp"
#include "recorded_catalog.hpp"
#include "recording_host.hpp"
#include "sample_images.hpp"
#include "zel/plugins/vhd/catalog.hpp"
#include "zel/plugins/vhd/log_sink_scope.hpp"

namespace {

using test::bytes;
using test::recording_host;
using events = std::vector<std::string>;

const bytes dynamic_image = test::dynamic_sample().image();
const bytes fixed_image = test::fixed_sample().image();
const bytes text_file = test::text_file();

// The text of what the constructor raised, or "" when it succeeded (the object is then
// destroyed again).
std::string construction_failure(zel::open_info* info) {
  // A constructor that throws leaves no object to destroy, so whatever the host objects have
  // recorded when this returns was released by the constructor's own unwinding.
  try {
    (new item_enum_impl(info, nullptr))->destroy();
  } catch (const std::exception& error) {
    return error.what();
  }
  // Reached only when nothing was thrown. ADD_FAILURE is used because gtest's fatal macros need a
  // function that returns void, and the caller still expects a string.
  ADD_FAILURE() << "the construction succeeded";
  return "";
}

// The origins of the streams that the item yields, in order.
std::vector<std::string> origins(zel::item& item) {
  std::vector<std::string> out;
  zel::enumerator<zel::rwb>* streams = item.streams();
  // The origin is copied into the vector before its stream is destroyed, since the text may go
  // with the stream. The null that ends the enumeration ends the loop.
  while (zel::rwb* stream = streams->next()) {
    out.push_back(stream->origin());
    stream->destroy();
  }
  streams->destroy();
  return out;
}

TEST(image_enumerator, raises_for_a_null_open_info_holding_nothing) {
  EXPECT_EQ(construction_failure(nullptr), "zel pointer is null");
}

TEST(image_enumerator, raises_for_a_null_stream_enumerator_after_destroying_the_open_info) {
  test::event_log log;
  test::recording_open_info info(nullptr, &log);
  EXPECT_EQ(construction_failure(&info), "zel pointer is null");
  // The open info is asked once, with no retry after the null. There is no enumerator or stream to
  // release, which leaves one entry in the log.
  EXPECT_EQ(info.streams_count, 1);
  EXPECT_EQ(log.events, events{"destroy info"});
}

// Failures in the loop over the host's streams, with every host object's release, in
// order, by the time the exception leaves.
struct failure_case {
  // Becomes the suffix of the gtest test name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::vector<bytes> streams;
  // Runs on the finished host before the enumerator is constructed, to plant the fault that the
  // case is about.
  std::function<void(recording_host&)> arrange;
  std::string raised;
  // Compared as a whole list, so a missing, repeated or reordered release fails the case just as a
  // wrong message does.
  events expected;
};
// gtest picks this overload up by argument-dependent lookup. Without it a failing case would be
// printed through its raw contents instead of its name.
void PrintTo(const failure_case& failure, std::ostream* out) { *out << failure.name; }

class construction_failure_order : public testing::TestWithParam<failure_case> {};

TEST_P(construction_failure_order, releases_every_held_object_in_order) {
  recording_host host(GetParam().streams);
  GetParam().arrange(host);
  EXPECT_EQ(construction_failure(&host.info), GetParam().raised);
  EXPECT_EQ(host.events.events, GetParam().expected);
}

// The text of a plain std::exception depends on the standard library, so it is asked for here
// instead of being written out.
const std::string no_image = std::exception().what();
void as_offered(recording_host&) {}

// The releases follow one pattern: the stream in hand, the host's enumerator, the accepted streams
// in the order they came, then the open info. In host_next_raises_after_a_rejected_stream, stream
// 0 is accepted and stream 1 rejected but still held when the third call raises, which logs no
// "next 2". The order is therefore stream 1, enumerator, stream 0, info. In only_rejected_streams
// the last "next" is the null that ends the loop, and stream 1 is let go only after it.
INSTANTIATE_TEST_SUITE_P(
    cases, construction_failure_order,
    testing::Values(
        failure_case{"no_stream_at_all",
                     {},
                     as_offered,
                     no_image,
                     {"next 0", "destroy enumerator", "destroy info"}},
        failure_case{"only_rejected_streams",
                     {text_file, text_file},
                     as_offered,
                     no_image,
                     {"next 0", "next 1", "destroy stream 0", "next 2", "destroy stream 1",
                      "destroy enumerator", "destroy info"}},
        failure_case{"host_next_raises_at_once",
                     {dynamic_image},
                     [](recording_host& host) { host.enumerator.raise_at_next(0); },
                     "host next failed",
                     {"destroy enumerator", "destroy info"}},
        failure_case{"host_next_raises_after_a_rejected_stream",
                     {dynamic_image, text_file, fixed_image},
                     [](recording_host& host) { host.enumerator.raise_at_next(2); },
                     "host next failed",
                     {"next 0", "next 1", "destroy stream 1", "destroy enumerator",
                      "destroy stream 0", "destroy info"}},
        failure_case{"host_next_raises_after_an_accepted_stream",
                     {dynamic_image, text_file, fixed_image},
                     [](recording_host& host) { host.enumerator.raise_at_next(1); },
                     "host next failed",
                     {"next 0", "destroy enumerator", "destroy stream 0", "destroy info"}},
        failure_case{"probe_raises_after_two_accepted_streams",
                     {dynamic_image, fixed_image, text_file},
                     [](recording_host& host) { host.stream(2).raise_on_size(); },
                     "host size failed",
                     {"next 0", "next 1", "next 2", "destroy stream 2", "destroy enumerator",
                      "destroy stream 0", "destroy stream 1", "destroy info"}},
        failure_case{
            "host_read_raises_while_a_dynamic_image_is_probed",
            {fixed_image, dynamic_image},
            [](recording_host& host) { host.stream(1).fault_at_read(1, test::fault::raise); },
            "host read failed",
            {"next 0", "next 1", "destroy stream 1", "destroy enumerator", "destroy stream 0",
             "destroy info"}}),
    [](const testing::TestParamInfo<failure_case>& info) { return std::string(info.param.name); });

// Streams yielded as dynamic image, text file, fixed image, each noting in the event
// log when the probe starts on it.
class three_streams : public testing::Test {
 protected:
  // The members below keep pointers to this log and to one another, so the declaration order
  // matters: each is constructed after what it points to and destroyed before it.
  test::event_log log;
  // The hooks refer to these elements in place. Adding a stream to the vector after construction
  // could move them and leave the hooks dangling.
  std::vector<test::recording_stream> inner = {
      test::recording_stream(dynamic_image, "stream 0", &log),
      test::recording_stream(text_file, "stream 1", &log),
      test::recording_stream(fixed_image, "stream 2", &log)};
  std::vector<test::hooked_stream> hooked = {
      test::hooked_stream(inner[0], [this] { log.events.push_back("probe stream 0"); }),
      test::hooked_stream(inner[1], [this] { log.events.push_back("probe stream 1"); }),
      test::hooked_stream(inner[2], [this] { log.events.push_back("probe stream 2"); })};
  // Yields the hooked wrappers rather than the inner streams; otherwise the start of a probe would
  // leave no trace in the log.
  test::recording_stream_enumerator enumerator{{&hooked[0], &hooked[1], &hooked[2]}, &log};
  test::recording_open_info info{&enumerator, &log};
  test::recording_log_sink sink;

  item_enum_impl* make() {
    auto* images = new item_enum_impl(&info, &sink);
    // Drops the events of the construction, so that a test using this helper sees only what
    // happens afterwards. The test of the construction order calls the constructor directly for
    // that reason.
    log.events.clear();
    return images;
  }
};

TEST_F(three_streams, a_rejected_stream_goes_once_the_next_is_handed_out_before_that_is_probed) {
  item_enum_impl* images = new item_enum_impl(&info, &sink);
  // Stream 1 is rejected, yet it goes only after "next 2" and before the probe of stream 2. The
  // null at "next 3" ends the loop and the enumerator is destroyed inside the constructor. Streams
  // 0 and 2 and the open info are absent from the list because they are still held.
  EXPECT_EQ(log.events,
            (events{"next 0", "probe stream 0", "next 1", "probe stream 1", "next 2",
                    "destroy stream 1", "probe stream 2", "next 3", "destroy enumerator"}));
  images->destroy();
}

TEST_F(three_streams, hands_all_images_to_one_item_then_answers_null) {
  item_enum_impl* images = make();
  zel::item* item = images->next();
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->name(), "Virtual Hard Disks");
  EXPECT_EQ(origins(*item), (std::vector<std::string>{"stream 0", "stream 2"}));
  EXPECT_EQ(images->next(), nullptr);
  EXPECT_EQ(images->next(), nullptr);
  images->destroy();
  // The list also shows that walking the item's disks in origins() and the two drained calls
  // released no host object.
  EXPECT_EQ(log.events, events{"destroy info"}) << "the streams live on in the item";
  item->destroy();
  EXPECT_EQ(log.events, (events{"destroy info", "destroy stream 0", "destroy stream 2"}));
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(three_streams, destroyed_without_next_destroys_the_accepted_streams_then_the_open_info) {
  make()->destroy();
  // Until next() hands the streams to an item they belong to the image enumerator, which has to
  // release them itself when no one asks for the item.
  EXPECT_EQ(log.events, (events{"destroy stream 0", "destroy stream 2", "destroy info"}));
}

TEST_F(three_streams, next_once_drained_writes_nothing_and_leaves_the_current_sink) {
  item_enum_impl* images = make();
  // The item is destroyed at once because only the drained state matters here. It takes both host
  // streams with it.
  images->next()->destroy();
  test::recording_log_sink outer;
  log_sink_scope scope(&outer);
  EXPECT_EQ(images->next(), nullptr);
  // A next() that installs its own sink must put the former one back on the early null return too,
  // or later messages would go to the wrong place.
  EXPECT_EQ(current_log_sink, &outer);
  EXPECT_TRUE(outer.lines.empty());
  EXPECT_TRUE(sink.lines.empty());
  images->destroy();
}

TEST(image_enumerator, keeps_the_same_image_offered_twice_twice) {
  recording_host host({fixed_image, fixed_image});
  item_enum_impl* images = new item_enum_impl(&host.info, nullptr);
  zel::item* item = images->next();
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->name(), "Virtual Hard Disks");
  // Equal bytes are not merged: each accepted stream is a disk of its own, told apart only by its
  // origin.
  EXPECT_EQ(origins(*item), (std::vector<std::string>{"stream 0", "stream 1"}));
  item->destroy();
  images->destroy();
}

// A sink that notes in the host's event log when it is written to.
class noting_sink final : public zel::log_sink {
 public:
  explicit noting_sink(test::event_log& log) : log(log) {}
  void flush() override {}
  void clear() override {}
  void write(const char* text) override {
    lines.emplace_back(text);
    // Writes go into the same list as the host's releases, so one comparison can show which came
    // first.
    log.events.push_back("write");
  }
  std::vector<std::string> lines;

 private:
  // A reference, so the log has to outlive the sink. In the test below the host that owns it is
  // declared first.
  test::event_log& log;
};

TEST(image_enumerator, a_failure_making_the_item_releases_the_streams_then_logs_one_line) {
  test::facet_script script;
  // Makes the catalog raise when the item looks up its name, which happens while next() is
  // constructing the item.
  script.raising_gets = 1;
  test::recorded_catalog catalog(script);
  // The lookup goes to the catalog only when a name is set; without one the asked-for text is used
  // as it is and nothing would raise.
  set_catalog_name("zel_vhd");
  recording_host host({dynamic_image, fixed_image});
  noting_sink sink(host.events);
  item_enum_impl* images = new item_enum_impl(&host.info, &sink);
  host.events.events.clear();
  test::recording_log_sink outer;
  log_sink_scope scope(&outer);

  EXPECT_EQ(images->next(), nullptr);
  // By the time the line is written both streams are gone, so the unwinding has finished before
  // the failure is logged. The caller gets null and no exception.
  EXPECT_EQ(host.events.events, (events{"destroy stream 0", "destroy stream 1", "write"}));
  EXPECT_EQ(sink.lines, std::vector<std::string>{test::next_log_line("catalog get failed")});
  EXPECT_EQ(current_log_sink, &outer);
  // The streams were already given up by the failed attempt, so a second call has nothing to build
  // an item from and adds no second line.
  EXPECT_EQ(images->next(), nullptr) << "drained after a failure too";
  EXPECT_EQ(sink.lines.size(), 1u);
  images->destroy();
  // The failure leaves the open info alone; it goes with the image enumerator as it does after a
  // success.
  EXPECT_EQ(host.events.events.back(), "destroy info");
  EXPECT_TRUE(outer.lines.empty());
}

}  // namespace
