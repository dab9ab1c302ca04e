// An image built in memory, held by a recording host stream and accepted by the probe,
// from whose record the tests make virtual disk streams.
#ifndef ZEL_TESTS_UNIT_PROBED_IMAGE_HPP
#define ZEL_TESTS_UNIT_PROBED_IMAGE_HPP

#include <gtest/gtest.h>

#include <memory>

#include "recording_host.hpp"
#include "vhd_builder.hpp"
#include "zel/plugins/vhd/probe_vhd.hpp"
#include "zel/plugins/vhd/rwb_impl.hpp"

namespace test {

// Ends a virtual disk stream with destroy(), as a host does.
struct destroy_stream {
  void operator()(zel::rwb* stream) const { stream->destroy(); }
};
using stream_ptr = std::unique_ptr<zel::rwb, destroy_stream>;

// The host stream's calls start empty, after the probe's. Streams made by open() must
// be destroyed before this object.
struct probed_image {
  explicit probed_image(const vhd_builder& built)
      : builder(built), disk(built.disk()), host(built.image()) {
    EXPECT_TRUE(probe_vhd(make_handle<zel::rwb>(&host), record));
    for (const host_call& call : host.calls) probe_reads += call.operation == "read";
    host.calls.clear();
  }

  // Makes a host read fail or raise, counting reads from the first one after the probe.
  void fault_at_read(std::size_t index, fault kind = fault::fail) {
    host.fault_at_read(probe_reads + index, kind);
  }

  stream_ptr open() const { return stream_ptr(new rwb_impl(record)); }

  // Bytes [start, start + length) of the virtual disk; zeros past its end.
  bytes disk_bytes(std::uint64_t start, std::size_t length) const {
    bytes out(length, 0);
    for (std::size_t i = 0; i < length && start + i < disk.size(); ++i) out[i] = disk[start + i];
    return out;
  }

  const vhd_builder builder;
  const bytes disk;  // the virtual disk as a reader must see it
  recording_stream host;
  vhd_info record;
  std::size_t probe_reads = 0;
};

// A buffer filled with one byte, to show which parts of it a read left untouched.
constexpr std::uint8_t sentinel = 0xEE;
inline bytes sentinel_buffer(std::size_t size) { return bytes(size, sentinel); }

}  // namespace test

#endif  // ZEL_TESTS_UNIT_PROBED_IMAGE_HPP
