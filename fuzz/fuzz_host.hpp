// Host objects for the fuzz targets: a stream over bytes, and the enumerator and
// open_info that offer such streams. Each is a heap object that its destroy() deletes,
// so AddressSanitizer reports any call after destroy and a second destroy; a ledger
// counts the objects still alive, so an input that leaves one undestroyed is caught.
#ifndef ZEL_FUZZ_FUZZ_HOST_HPP
#define ZEL_FUZZ_FUZZ_HOST_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "zel/zel.hpp"

namespace fuzz {

// One call on a host stream: 's' size, 'u' set_unit, 'r' read.
struct host_call {
  char operation;
  std::uint64_t position;
  std::uint32_t count;
  std::uint32_t unit;
};

// Shared by the host objects of one input.
struct host_ledger {
  int live = 0;             // host objects made and not yet destroyed
  std::uint64_t reads = 0;  // reads of every stream
  bool recording = true;    // whether calls are kept in `calls`
  std::vector<host_call> calls;
};

// What one stream does at one of its reads.
struct host_fault {
  enum class kind { none, fail, raise };
  kind what = kind::none;
  std::uint64_t read = 0;  // counted from 0, on this stream
};

// Reads its bytes as a file stream does: in the unit last set (1 at first), refusing
// a range that ends past the bytes or beyond 2^64.
class input_stream final : public zel::rwb {
 public:
  input_stream(bytes contents, std::string name, host_ledger& ledger, host_fault fault = {});

  void destroy() override;
  const char* origin() override { return name.c_str(); }
  std::uint32_t unit() override { return current_unit; }
  void set_unit(std::uint32_t unit) override;
  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override;
  std::uint64_t size() override;
  std::uint32_t native_unit() override { return 512; }
  bool request_a(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  bool request_b(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }

 private:
  ~input_stream() = default;
  void record(host_call call);

  const bytes contents;
  const std::string name;
  host_ledger& ledger;
  const host_fault fault;
  std::uint64_t reads = 0;
  std::uint32_t current_unit = 1;
};

// Hands out its streams in order, then null. Destroys those it never handed out.
class stream_list final : public zel::enumerator<zel::rwb> {
 public:
  stream_list(std::vector<zel::rwb*> streams, host_ledger& ledger);

  void destroy() override;
  zel::rwb* next() override;

 private:
  ~stream_list() = default;

  std::vector<zel::rwb*> streams;
  std::size_t handed = 0;
  host_ledger& ledger;
};

// Offers its stream list once (null when it has none); destroys it if never offered.
class input_open_info final : public zel::open_info {
 public:
  input_open_info(stream_list* list, host_ledger& ledger);

  void destroy() override;
  zel::enumerator<zel::rwb>* streams() override;

 private:
  ~input_open_info() = default;

  stream_list* list;
  host_ledger& ledger;
};

// Takes each line that the module writes, checking that it is one whole line.
class checking_log_sink final : public zel::log_sink {
 public:
  void flush() override {}
  void clear() override {}
  void write(const char* text) override;

  int lines = 0;
};

}  // namespace fuzz

#endif  // ZEL_FUZZ_FUZZ_HOST_HPP
