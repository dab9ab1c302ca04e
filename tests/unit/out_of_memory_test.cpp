// Exhausted memory at each allocation the module makes. Whole sessions run with the
// N-th allocation failing, for N = 0, 1, 2, ... until a session makes no allocation
// that fails; whatever N hits, nothing escapes where the module must catch, every host
// object handed over is destroyed exactly once, and at most one line is logged.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <set>

#include "expected_log_line.hpp"
#include "failing_allocator.hpp"
#include "sample_images.hpp"
#include "zel/plugins/vhd/entry_points.hpp"
#include "zel/plugins/vhd/shared_handle.hpp"

namespace {

using test::bytes;
using line_list = std::vector<std::string>;

const std::string bad_alloc_text = std::bad_alloc().what();

// Host objects that allocate nothing when the module calls them, so that every counted
// allocation is the module's own. Each notes its destruction in one string with room
// reserved up front: 'i' the open_info, 'e' the stream enumerator, a stream its tag.
class quiet_stream final : public zel::rwb {
 public:
  quiet_stream(const bytes& contents, char name, std::string& destroyed)
      : contents(contents), tag{name, '\0'}, destroyed(destroyed) {}

  void destroy() override {
    ++destroy_count;
    destroyed.push_back(tag[0]);
  }
  const char* origin() override { return tag; }
  std::uint32_t unit() override { return current_unit; }
  void set_unit(std::uint32_t unit) override { current_unit = unit; }
  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override {
    const std::uint64_t start = position * current_unit,
                        length = std::uint64_t{count} * current_unit;
    if (start > contents.size() || length > contents.size() - start) return false;
    std::memcpy(buffer, contents.data() + start, length);
    return true;
  }
  std::uint64_t size() override { return contents.size(); }
  std::uint32_t native_unit() override { return 512; }
  bool request_a(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  bool request_b(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }

  int destroy_count = 0;

 private:
  const bytes& contents;
  const char tag[2];
  std::string& destroyed;
  std::uint32_t current_unit = 1;
};

class quiet_enumerator final : public zel::enumerator<zel::rwb> {
 public:
  quiet_enumerator(std::vector<quiet_stream>& streams, std::string& destroyed)
      : streams(streams), destroyed(destroyed) {}
  void destroy() override {
    ++destroy_count;
    destroyed.push_back('e');
  }
  zel::rwb* next() override {
    const std::size_t index = next_count++;
    return index < streams.size() ? &streams[index] : nullptr;
  }
  std::size_t next_count = 0;
  int destroy_count = 0;

 private:
  std::vector<quiet_stream>& streams;
  std::string& destroyed;
};

class quiet_info final : public zel::open_info {
 public:
  quiet_info(quiet_enumerator& enumerator, std::string& destroyed)
      : enumerator(enumerator), destroyed(destroyed) {}
  void destroy() override {
    ++destroy_count;
    destroyed.push_back('i');
  }
  zel::enumerator<zel::rwb>* streams() override {
    ++streams_count;
    return &enumerator;
  }
  int streams_count = 0;
  int destroy_count = 0;

 private:
  quiet_enumerator& enumerator;
  std::string& destroyed;
};

class quiet_sink final : public zel::log_sink {
 public:
  void flush() override {}
  void clear() override {}
  void write(const char* text) override {
    test::uncounted_allocations uncounted;
    lines.emplace_back(text);
  }
  line_list lines;
};

// One host's offer: a stream per image, tagged '0', '1', ..., made before arming.
struct quiet_host {
  explicit quiet_host(const std::vector<const bytes*>& images) {
    destroyed.reserve(32);
    for (std::size_t i = 0; i < images.size(); ++i) {
      streams.emplace_back(*images[i], static_cast<char>('0' + i), destroyed);
    }
  }

  // Every object that the module received was destroyed exactly once, the others never.
  void expect_each_received_object_destroyed_once() const {
    EXPECT_EQ(info.destroy_count, 1);
    EXPECT_EQ(enumerator.destroy_count, info.streams_count);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      EXPECT_EQ(streams[i].destroy_count, i < enumerator.next_count ? 1 : 0) << "stream " << i;
    }
    const std::size_t received = 1 + static_cast<std::size_t>(info.streams_count) +
                                 std::min(enumerator.next_count, streams.size());
    EXPECT_EQ(destroyed.size(), received) << "nothing destroyed twice";
  }

  std::string destroyed;
  std::vector<quiet_stream> streams;
  quiet_enumerator enumerator{streams, destroyed};
  quiet_info info{enumerator, destroyed};
  quiet_sink sink;
};

const test::vhd_builder dynamic = test::dynamic_sample();
const test::vhd_builder fixed = test::fixed_sample();
const bytes dynamic_image = dynamic.image(), fixed_image = fixed.image(),
            text_file = test::text_file();
const bytes dynamic_disk = dynamic.disk(), fixed_disk = fixed.disk();

// The host offers a dynamic image, a text file and a fixed image; the item holds the
// two images, whose virtual disk streams come out tagged "0" and "2".
const std::vector<const bytes*> session_images = {&dynamic_image, &text_file, &fixed_image};
const char* const expected_origins[] = {"0", "2"};
const bytes* const expected_disks[] = {&dynamic_disk, &fixed_disk};

enum class null_at { nothing, open, next, streams };

struct session_result {
  null_at null_result = null_at::nothing;
  bool escaped = false;
  int stream_next_failures = 0;  // std::bad_alloc from the stream enumerator's next()
  bool wrong_stream = false;     // a stream of the wrong record, a wrong read or name
  bool streams_kept_after_failed_next = false;
  std::size_t failures = 0;  // allocations that failed
};

// Reads every virtual disk that `streams` yields and checks it, retrying a next() that
// ran out of memory (it must offer the same record again). The streams are destroyed
// by the caller after the item, to outlive it.
void read_every_disk(zel::enumerator<zel::rwb>& streams, bool every_later, bytes& buffer,
                     std::vector<zel::rwb*>& made, session_result& result) {
  for (;;) {
    zel::rwb* stream = nullptr;
    try {
      stream = streams.next();
    } catch (const std::bad_alloc&) {
      ++result.stream_next_failures;
      if (every_later) return;
      continue;
    }
    if (stream == nullptr) break;
    const std::size_t index = made.size();
    made.push_back(stream);  // room reserved by the caller
    if (index >= 2 || std::strcmp(stream->origin(), expected_origins[index]) != 0) {
      result.wrong_stream = true;
      return;
    }
    const bytes& disk = *expected_disks[index];
    stream->set_unit(512);
    if (!stream->read(0, buffer.data(), static_cast<std::uint32_t>(disk.size() / 512)) ||
        std::memcmp(buffer.data(), disk.data(), disk.size()) != 0) {
      result.wrong_stream = true;
    }
  }
  if (made.size() != 2) result.wrong_stream = true;
}

// load, open, next, streams, next until null, reads, destroy of everything, unload,
// with allocation `index` failing (and every later one with `every_later`).
session_result run_session(quiet_host& host, std::size_t index, bool every_later) {
  bytes buffer(dynamic_disk.size());
  std::vector<zel::rwb*> made;
  made.reserve(4);
  session_result result;
  test::arm_allocation_failure(index, every_later);
  try {
    load();
    zel::enumerator<zel::item>* images = open(&host.info, &host.sink);
    if (images == nullptr) {
      result.null_result = null_at::open;
    } else if (zel::item* item = images->next(); item == nullptr) {
      result.null_result = null_at::next;
      for (const quiet_stream& stream : host.streams) {
        if (stream.destroy_count == 0) result.streams_kept_after_failed_next = true;
      }
      images->destroy();
    } else {
      images->destroy();
      if (std::strcmp(item->name(), "Virtual Hard Disks") != 0) result.wrong_stream = true;
      if (zel::enumerator<zel::rwb>* streams = item->streams(); streams == nullptr) {
        result.null_result = null_at::streams;
      } else {
        read_every_disk(*streams, every_later, buffer, made, result);
        streams->destroy();
      }
      item->destroy();
      for (zel::rwb* stream : made) stream->destroy();
    }
    unload();
  } catch (...) {
    result.escaped = true;
  }
  result.failures = test::disarm_allocations();
  return result;
}

// The line that a null result from `where` must come with, when one is written.
std::string line_for(null_at where, const std::string& message) {
  switch (where) {
    case null_at::open:
      return test::open_log_line(message);
    case null_at::next:
      return test::next_log_line(message);
    case null_at::streams:
      return test::streams_log_line(message);
    case null_at::nothing:
      break;
  }
  return "(no line expected)";
}

void expect_the_session_survived(const quiet_host& host, const session_result& result) {
  EXPECT_FALSE(result.escaped);
  EXPECT_FALSE(result.wrong_stream);
  host.expect_each_received_object_destroyed_once();
  EXPECT_LE(host.sink.lines.size(), 1u);
  if (!host.sink.lines.empty()) {
    EXPECT_EQ(host.sink.lines.front(), line_for(result.null_result, bad_alloc_text));
  }
  if (result.null_result == null_at::open) {
    EXPECT_EQ(host.destroyed.back(), 'i') << "the open_info goes last: " << host.destroyed;
  }
  if (result.null_result == null_at::next) {
    EXPECT_FALSE(result.streams_kept_after_failed_next);
  }
}

TEST(out_of_memory, at_any_one_allocation_of_a_session_is_caught_logged_or_passed_on_as_it_must) {
  std::set<null_at> null_results;
  int sessions_with_stream_next_failure = 0;
  for (std::size_t index = 0;; ++index) {
    quiet_host host(session_images);
    const session_result result = run_session(host, index, false);
    SCOPED_TRACE("allocation " + std::to_string(index) + " failed; destroyed " + host.destroyed);
    expect_the_session_survived(host, result);
    if (result.null_result == null_at::nothing) {
      EXPECT_TRUE(host.sink.lines.empty());
    } else {
      EXPECT_EQ(host.sink.lines, line_list{line_for(result.null_result, bad_alloc_text)});
    }
    EXPECT_LE(result.stream_next_failures, 1);
    null_results.insert(result.null_result);
    sessions_with_stream_next_failure += result.stream_next_failures;
    if (result.failures == 0) break;
    ASSERT_LT(index, 10000u) << "the session never completes";
  }
  // The memory of the image enumerator, of a handle, of the item, of a stream
  // enumerator and of a virtual disk stream were each exhausted at least once.
  EXPECT_EQ(null_results,
            (std::set<null_at>{null_at::nothing, null_at::open, null_at::next, null_at::streams}));
  EXPECT_EQ(sessions_with_stream_next_failure, 2) << "one per virtual disk stream";
}

// With memory exhausted for good, the log line cannot be built either: the handler
// still answers null and nothing escapes.
TEST(out_of_memory, for_good_from_any_allocation_on_leaves_every_handler_answering_null) {
  std::set<null_at> null_results_without_line;
  for (std::size_t index = 0;; ++index) {
    quiet_host host(session_images);
    const session_result result = run_session(host, index, true);
    SCOPED_TRACE("allocations from " + std::to_string(index) + " on failed; destroyed " +
                 host.destroyed);
    expect_the_session_survived(host, result);
    if (host.sink.lines.empty()) null_results_without_line.insert(result.null_result);
    if (result.failures == 0) break;
    ASSERT_LT(index, 10000u) << "the session never completes";
  }
  for (null_at where : {null_at::open, null_at::next, null_at::streams}) {
    EXPECT_EQ(null_results_without_line.count(where), 1u) << static_cast<int>(where);
  }
}

// open() fails for want of an image; the allocation that fails may be one that the
// failing open() makes before its handler, or one inside the writing of the line.
TEST(out_of_memory, while_the_log_line_is_built_loses_the_line_but_still_answers_null) {
  const std::string no_image = std::exception().what();
  std::set<std::string> outcomes;
  for (std::size_t index = 0;; ++index) {
    quiet_host host({&text_file});
    test::arm_allocation_failure(index, false);
    zel::enumerator<zel::item>* images = nullptr;
    bool escaped = false;
    try {
      images = open(&host.info, &host.sink);
    } catch (...) {
      escaped = true;
    }
    const std::size_t failures = test::disarm_allocations();
    SCOPED_TRACE("allocation " + std::to_string(index) + " failed");
    EXPECT_FALSE(escaped);
    EXPECT_EQ(images, nullptr);
    host.expect_each_received_object_destroyed_once();
    ASSERT_LE(host.sink.lines.size(), 1u);
    const std::string outcome = host.sink.lines.empty() ? "no line" : host.sink.lines.front();
    if (failures == 0) {
      EXPECT_EQ(outcome, test::open_log_line(no_image));
      break;
    }
    EXPECT_NE(outcome, test::open_log_line(no_image)) << "a failure was injected";
    outcomes.insert(outcome);
    ASSERT_LT(index, 10000u);
  }
  EXPECT_EQ(outcomes, (std::set<std::string>{"no line", test::open_log_line(bad_alloc_text)}));
}

TEST(out_of_memory, for_the_image_enumerator_destroys_the_open_info_without_asking_it) {
  quiet_host host(session_images);
  test::arm_allocation_failure(0, false);
  zel::enumerator<zel::item>* images = open(&host.info, &host.sink);
  EXPECT_EQ(test::disarm_allocations(), 1u);
  EXPECT_EQ(images, nullptr);
  EXPECT_EQ(host.info.streams_count, 0);
  EXPECT_EQ(host.destroyed, "i");
  EXPECT_EQ(host.sink.lines, line_list{test::open_log_line(bad_alloc_text)});
}

TEST(out_of_memory, for_a_handle_destroys_the_object_at_once) {
  quiet_host host({&fixed_image});
  test::arm_allocation_failure(0, false);
  EXPECT_THROW(make_handle<zel::rwb>(&host.streams[0]), std::bad_alloc);
  EXPECT_EQ(test::disarm_allocations(), 1u);
  EXPECT_EQ(host.streams[0].destroy_count, 1);
}

}  // namespace
