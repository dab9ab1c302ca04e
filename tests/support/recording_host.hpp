// Host objects for tests that record every call the module makes on them, can fail or
// throw on a chosen call, and note their destruction in a shared event log, so that
// call sequences and destroy orders can be asserted exactly.
//
// The objects are owned by the test: destroy() records the call but frees nothing,
// so a test may look at an object after the module has destroyed it. A second
// destroy, or any call after destroy, is reported as a test failure.
#ifndef ZEL_TESTS_SUPPORT_RECORDING_HOST_HPP
#define ZEL_TESTS_SUPPORT_RECORDING_HOST_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vhd_builder.hpp"
#include "zel/zel.hpp"

namespace test {

// One call that a host stream received. `unit` is the stream's unit at a read, or the
// value given to set_unit; `buffer` is where a read was asked to copy to and takes no
// part in comparisons.
struct host_call {
  std::string operation;
  std::uint64_t position = 0;
  std::uint32_t count = 0;
  std::uint32_t unit = 0;
  const void* buffer = nullptr;

  bool operator==(const host_call& other) const {
    return operation == other.operation && position == other.position && count == other.count &&
           unit == other.unit;
  }
};
std::ostream& operator<<(std::ostream& out, const host_call& call);

inline host_call size_call() { return {"size"}; }
inline host_call set_unit_call(std::uint32_t unit) { return {"set_unit", 0, 0, unit}; }
inline host_call read_call(std::uint64_t position, std::uint32_t count, std::uint32_t unit) {
  return {"read", position, count, unit};
}
inline host_call origin_call() { return {"origin"}; }

// The order in which host objects were destroyed, shared by the objects of one test.
struct event_log {
  std::vector<std::string> events;
};

// What a host object does at one chosen call.
enum class fault { none, fail, raise };

// A readable stream over bytes in memory, addressed in the unit last set (1 at first,
// as a file stream is).
class recording_stream final : public zel::rwb {
 public:
  explicit recording_stream(bytes contents, std::string name = "stream",
                            event_log* events = nullptr);

  // The read with this index (0 = the first read) answers false, or raises
  // std::runtime_error("host read failed").
  void fault_at_read(std::size_t read_index, fault kind = fault::fail);
  // Reads that start at this byte position answer false.
  void fail_reads_at(std::uint64_t byte_position);
  // size() raises std::runtime_error("host size failed").
  void raise_on_size() { size_raises = true; }

  void destroy() override;
  const char* origin() override;
  std::uint32_t unit() override;
  void set_unit(std::uint32_t unit) override;
  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override;
  std::uint64_t size() override;
  std::uint32_t native_unit() override;
  bool request_a(std::uint32_t, std::uint32_t, std::uint32_t) override;
  bool request_b(std::uint32_t, std::uint32_t, std::uint32_t) override;

  std::vector<host_call> calls;
  int destroy_count = 0;
  std::uint32_t current_unit = 1;
  bytes contents;
  const std::string name;

 private:
  void check_alive(const char* operation);

  event_log* const events;
  std::size_t reads = 0;
  std::optional<std::size_t> faulty_read;
  fault faulty_read_kind = fault::none;
  std::vector<std::uint64_t> failing_positions;
  bool size_raises = false;
};

// Yields the given streams in order, then null. A null entry is yielded as null.
class recording_stream_enumerator final : public zel::enumerator<zel::rwb> {
 public:
  explicit recording_stream_enumerator(std::vector<zel::rwb*> streams, event_log* events = nullptr);
  // The next() with this index raises std::runtime_error("host next failed").
  void raise_at_next(std::size_t index) { raising_next = index; }

  void destroy() override;
  zel::rwb* next() override;

  int next_count = 0;
  int destroy_count = 0;

 private:
  std::vector<zel::rwb*> streams;
  event_log* const events;
  std::optional<std::size_t> raising_next;
};

// Hands out the given enumerator (null allowed) from streams().
class recording_open_info final : public zel::open_info {
 public:
  explicit recording_open_info(zel::enumerator<zel::rwb>* streams, event_log* events = nullptr);

  void destroy() override;
  zel::enumerator<zel::rwb>* streams() override;

  int streams_count = 0;
  int destroy_count = 0;

 private:
  zel::enumerator<zel::rwb>* const enumerator;
  event_log* const events;
};

// Keeps every line written to it.
class recording_log_sink final : public zel::log_sink {
 public:
  void flush() override {}
  void clear() override { lines.clear(); }
  void write(const char* text) override { lines.emplace_back(text); }

  std::vector<std::string> lines;
};

// A host's whole offer for one open() call: a stream per image, an enumerator of them
// and the open_info, all recording into one event log, where the streams are named
// "stream 0", "stream 1", ...
struct recording_host {
  explicit recording_host(const std::vector<bytes>& images);

  event_log events;
  std::vector<std::unique_ptr<recording_stream>> streams;
  recording_stream_enumerator enumerator;
  recording_open_info info;

  recording_stream& stream(std::size_t index) { return *streams.at(index); }
};

}  // namespace test

#endif  // ZEL_TESTS_SUPPORT_RECORDING_HOST_HPP
