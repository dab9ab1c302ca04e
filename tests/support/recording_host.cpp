/*
 * Implements host objects over bytes in memory that note what is done to them. Control runs from
 * recording_open_info, whose streams() hands out the enumerator, to next(), which hands out the
 * streams, to read(), which records the call before it applies a planned fault, checks the range
 * and copies. The objects share one event_log through plain pointers, so the log must outlive
 * their use; a null log is allowed and skips the events. recording_host ties one set of them
 * together.
 */
#include "recording_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host/io/unit_range.hpp"

namespace test {

// Operations other than these two print as their bare name; a read prints like "read(3, 1) unit
// 512".
std::ostream& operator<<(std::ostream& out, const host_call& call) {
  out << call.operation;
  if (call.operation == "read") {
    out << "(" << call.position << ", " << call.count << ") unit " << call.unit;
  } else if (call.operation == "set_unit") {
    out << "(" << call.unit << ")";
  }
  return out;
}

recording_stream::recording_stream(bytes contents, std::string name, event_log* events)
    : contents(std::move(contents)), name(std::move(name)), events(events) {}

// Holds a single fault, so a second call replaces the first, while fail_reads_at() adds to a list.
void recording_stream::fault_at_read(std::size_t read_index, fault kind) {
  faulty_read = read_index;
  faulty_read_kind = kind;
}

void recording_stream::fail_reads_at(std::uint64_t byte_position) {
  failing_positions.push_back(byte_position);
}

// ADD_FAILURE() marks the test as failed but does not return, so the late call is still recorded
// and answered.
void recording_stream::check_alive(const char* operation) {
  if (destroy_count > 0) ADD_FAILURE() << name << ": " << operation << " after destroy";
}

void recording_stream::destroy() {
  // Must come before the count is raised, or the first destroy would be reported as a second.
  check_alive("destroy");
  ++destroy_count;
  calls.push_back({"destroy"});
  if (events != nullptr) events->events.push_back("destroy " + name);
}

const char* recording_stream::origin() {
  check_alive("origin");
  calls.push_back(origin_call());
  // The pointer is into `name`, so it stays valid for as long as the stream object lives.
  return name.c_str();
}

std::uint32_t recording_stream::unit() {
  check_alive("unit");
  calls.push_back({"unit"});
  return current_unit;
}

void recording_stream::set_unit(std::uint32_t unit) {
  check_alive("set_unit");
  calls.push_back(set_unit_call(unit));
  current_unit = unit;
}

bool recording_stream::read(std::uint64_t position, void* buffer, std::uint32_t count) {
  check_alive("read");
  calls.push_back({"read", position, count, current_unit, buffer});
  // Each read takes an index whatever its result, so reads that fail or raise count too.
  const std::size_t index = reads++;
  if (faulty_read == index && faulty_read_kind == fault::raise) {
    throw std::runtime_error("host read failed");
  }
  if (faulty_read == index && faulty_read_kind == fault::fail) return false;

  std::uint64_t start = 0, length = 0;
  if (!zel_host::unit_range_within(position, count, current_unit, contents.size(), start, length)) {
    return false;
  }
  // Compares only the byte where the read starts: a read that begins earlier and runs over a
  // listed position still succeeds.
  if (std::find(failing_positions.begin(), failing_positions.end(), start) !=
      failing_positions.end()) {
    return false;
  }
  // An empty read skips memcpy, which must not be given a null pointer even for 0 bytes.
  if (length > 0) std::memcpy(buffer, contents.data() + start, length);
  return true;
}

std::uint64_t recording_stream::size() {
  check_alive("size");
  calls.push_back(size_call());
  if (size_raises) throw std::runtime_error("host size failed");
  return contents.size();
}

std::uint32_t recording_stream::native_unit() {
  check_alive("native_unit");
  calls.push_back({"native_unit"});
  return 512;
}

bool recording_stream::request_a(std::uint32_t, std::uint32_t, std::uint32_t) {
  calls.push_back({"request_a"});
  return false;
}

bool recording_stream::request_b(std::uint32_t, std::uint32_t, std::uint32_t) {
  calls.push_back({"request_b"});
  return false;
}

recording_stream_enumerator::recording_stream_enumerator(std::vector<zel::rwb*> streams,
                                                         event_log* events)
    : streams(std::move(streams)), events(events) {}

void recording_stream_enumerator::destroy() {
  if (destroy_count > 0) ADD_FAILURE() << "stream enumerator destroyed twice";
  ++destroy_count;
  if (events != nullptr) events->events.push_back("destroy enumerator");
}

zel::rwb* recording_stream_enumerator::next() {
  if (destroy_count > 0) ADD_FAILURE() << "stream enumerator: next after destroy";
  // Counted before the raise below, so a raising call uses up its index but leaves no "next" event
  // and its stream is skipped.
  const std::size_t index = static_cast<std::size_t>(next_count++);
  if (raising_next == index) throw std::runtime_error("host next failed");
  if (events != nullptr) events->events.push_back("next " + std::to_string(index));
  return index < streams.size() ? streams[index] : nullptr;
}

recording_open_info::recording_open_info(zel::enumerator<zel::rwb>* streams, event_log* events)
    : enumerator(streams), events(events) {}

void recording_open_info::destroy() {
  if (destroy_count > 0) ADD_FAILURE() << "open_info destroyed twice";
  ++destroy_count;
  if (events != nullptr) events->events.push_back("destroy info");
}

zel::enumerator<zel::rwb>* recording_open_info::streams() {
  if (destroy_count > 0) ADD_FAILURE() << "open_info: streams after destroy";
  ++streams_count;
  return enumerator;
}

namespace {

// Each stream has its own allocation, so the raw pointers that as_rwb() takes stay valid wherever
// the vector keeps its elements.
std::vector<std::unique_ptr<recording_stream>> make_streams(const std::vector<bytes>& images,
                                                            event_log* events) {
  std::vector<std::unique_ptr<recording_stream>> out;
  for (std::size_t i = 0; i < images.size(); ++i) {
    out.push_back(
        std::make_unique<recording_stream>(images[i], "stream " + std::to_string(i), events));
  }
  return out;
}

std::vector<zel::rwb*> as_rwb(const std::vector<std::unique_ptr<recording_stream>>& streams) {
  std::vector<zel::rwb*> out;
  for (const auto& stream : streams) out.push_back(stream.get());
  return out;
}

}  // namespace

// Members are initialised in the order the struct declares them: the log, the streams, the
// enumerator, the info. Each one takes pointers to those before it, so reordering the declarations
// would hand out pointers to members not yet built.
recording_host::recording_host(const std::vector<bytes>& images)
    : streams(make_streams(images, &events)),
      enumerator(as_rwb(streams), &events),
      info(&enumerator, &events) {}

}  // namespace test
