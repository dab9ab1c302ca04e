// The virtual disk stream: its answers, its units, the fixed image's pass-through, its
// hold on the host stream and host exceptions passing through.
#include "zel/plugins/vhd/rwb_impl.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "probed_image.hpp"

namespace {

using test::bytes;
using test::fault;
using test::host_call;
using test::kib;
using test::probed_image;
using test::read_call;
using test::set_unit_call;
using test::vhd_builder;
using calls = std::vector<host_call>;

// 64 KiB whose every sector differs from the others.
vhd_builder fixed_image() {
  bytes contents(64 * kib);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = test::pattern_byte(0, i);
  return vhd_builder::fixed(64 * kib).write(0, contents);
}

// Blocks take the default 2 MiB, so there are two and only the first is allocated. The sector
// reads in this file stay inside it, and each costs a table entry read and then a data sector
// read.
vhd_builder dynamic_image() { return vhd_builder::dynamic(4 * test::mib).fill_block(0); }

TEST(virtual_disk, answers_its_units_and_sets_the_host_unit_only_for_a_fixed_image) {
  for (const bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "dynamic");
    probed_image image(fixed ? fixed_image() : dynamic_image());
    const test::stream_ptr disk = image.open();
    EXPECT_EQ(disk->unit(), 512u);
    EXPECT_EQ(disk->native_unit(), 512u);
    disk->set_unit(4096);
    EXPECT_EQ(disk->unit(), 4096u);
    EXPECT_EQ(disk->native_unit(), 512u);
    // A fixed image passes the unit on at once; a dynamic one keeps it to itself. The list also
    // shows that asking for either unit costs no host call.
    EXPECT_EQ(image.host.calls, fixed ? calls{set_unit_call(4096)} : calls{});
  }
}

TEST(virtual_disk, answers_original_size_not_current_size) {
  for (vhd_builder builder : {fixed_image(), dynamic_image()}) {
    // Both values differ from the real disk size, so the answer can only come from the field at
    // offset 40. 123456789 is 241126 sectors and 277 bytes, so it must also come back unrounded.
    builder.footer_u64(40, 123456789).footer_u64(48, 987654321);
    probed_image image(builder);
    EXPECT_EQ(image.open()->size(), 123456789u);
    EXPECT_TRUE(image.host.calls.empty());
  }
}

TEST(virtual_disk, refuses_both_requests_without_calling_the_host) {
  probed_image image(fixed_image());
  const test::stream_ptr disk = image.open();
  // At 0xFFFFFFFF, word + 1 wraps to 0 and ~word is 0, so the arguments cover both ends of the
  // range.
  for (const std::uint32_t word : {0u, 1u, 512u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(disk->request_a(word, word + 1, ~word));
    EXPECT_FALSE(disk->request_b(~word, word, word + 1));
  }
  EXPECT_TRUE(image.host.calls.empty());
}

TEST(virtual_disk, forwards_origin_to_its_host_stream) {
  probed_image image(dynamic_image());
  const test::stream_ptr disk = image.open();
  EXPECT_EQ(disk->origin(), image.host.name.c_str());
  EXPECT_EQ(image.host.calls, calls{test::origin_call()});
}

// The stream holds its own copy of the record: it reads on after the record is gone,
// and the host stream goes with the last virtual disk stream.
TEST(virtual_disk, keeps_its_host_stream_until_the_last_stream_goes) {
  const vhd_builder builder = dynamic_image();
  test::recording_stream host(builder.image());
  // Declared after `host`, so the streams are destroyed first even if the read below throws.
  test::stream_ptr first;
  test::stream_ptr second;
  {
    vhd_info record;
    ASSERT_TRUE(probe_vhd(make_handle<zel::rwb>(&host), record));
    host.calls.clear();
    first.reset(new rwb_impl(record));
    second.reset(new rwb_impl(record));
    EXPECT_TRUE(host.calls.empty()) << "construction calls nothing on the host";
  }
  bytes buffer(512);
  EXPECT_TRUE(second->read(3, buffer.data(), 1));
  const bytes contents = builder.disk();
  EXPECT_EQ(buffer, bytes(contents.begin() + 3 * 512, contents.begin() + 4 * 512));

  first.reset();
  // Zero here shows that neither the end of the record nor that of one stream released the host;
  // the count of one below shows that two holders still end it only once.
  EXPECT_EQ(host.destroy_count, 0);
  second.reset();
  EXPECT_EQ(host.destroy_count, 1);
}

TEST(virtual_disk, lets_a_host_exception_pass_through_read) {
  const struct {
    const char* name;
    vhd_builder builder;
    // Counted from the first host read after the probe. Two sectors are one host read on a fixed
    // image, but entry, sector, entry, sector on a dynamic one, so 0 hits the first table entry
    // and 1 the first data sector.
    std::size_t raising_read;
  } cases[] = {{"fixed", fixed_image(), 0},
               {"dynamic table entry", dynamic_image(), 0},
               {"dynamic sector", dynamic_image(), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probed_image image(c.builder);
    image.fault_at_read(c.raising_read, fault::raise);
    const test::stream_ptr disk = image.open();
    bytes buffer(1024);
    try {
      disk->read(0, buffer.data(), 2);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "host read failed");
    }
  }
}

// A fixed image reads straight through, always in this stream's unit: the host stream
// is shared with the probe and with every other stream of the same record.
class fixed_read : public testing::Test {
 protected:
  bytes disk_bytes(std::uint64_t start, std::size_t length) {
    return image.disk_bytes(start, length);
  }

  // Each test gets a fresh fixture, hence a newly probed host with no calls recorded and no unit
  // carried over from another test.
  probed_image image{fixed_image()};
};

TEST_F(fixed_read, before_any_set_unit_addresses_512_byte_units) {
  // The test needs the host unit to differ from 512: a read that failed to set it would then fetch
  // one byte at offset 2 instead of 512 bytes at 1024.
  ASSERT_EQ(image.host.current_unit, 1u) << "as the probe left it";
  const test::stream_ptr disk = image.open();
  bytes buffer = test::sentinel_buffer(512);
  EXPECT_TRUE(disk->read(2, buffer.data(), 1));
  EXPECT_EQ(image.host.calls, (calls{set_unit_call(512), read_call(2, 1, 512)}));
  EXPECT_EQ(image.host.calls.back().buffer, buffer.data());
  EXPECT_EQ(buffer, disk_bytes(1024, 512));
}

TEST_F(fixed_read, passes_position_buffer_and_count_in_the_unit_set) {
  const test::stream_ptr disk = image.open();
  disk->set_unit(4096);
  bytes buffer = test::sentinel_buffer(2 * 4096);
  EXPECT_TRUE(disk->read(3, buffer.data(), 2));
  // The first 4096 comes from set_unit() and the second from read(), which sets the unit again
  // even when the host already has it.
  EXPECT_EQ(image.host.calls,
            (calls{set_unit_call(4096), set_unit_call(4096), read_call(3, 2, 4096)}));
  EXPECT_EQ(image.host.calls.back().buffer, buffer.data());
  EXPECT_EQ(buffer, disk_bytes(3 * 4096, 2 * 4096));
}

TEST_F(fixed_read, of_two_streams_with_different_units_each_reads_its_own_bytes) {
  const test::stream_ptr sectors = image.open();
  const test::stream_ptr pages = image.open();
  pages->set_unit(4096);
  // Drops the call made by set_unit(), leaving only what the three reads cause.
  image.host.calls.clear();

  bytes page = test::sentinel_buffer(4096);
  bytes sector = test::sentinel_buffer(512);
  EXPECT_TRUE(pages->read(1, page.data(), 1));
  EXPECT_TRUE(sectors->read(1, sector.data(), 1));
  EXPECT_EQ(page, disk_bytes(4096, 4096));
  EXPECT_EQ(sector, disk_bytes(512, 512));
  // The sector read has just left the host at 512. Unless the unit is set again, position 2 would
  // mean byte 1024 rather than byte 8192.
  EXPECT_TRUE(pages->read(2, page.data(), 1));
  EXPECT_EQ(page, disk_bytes(2 * 4096, 4096));
  EXPECT_EQ(image.host.calls,
            (calls{set_unit_call(4096), read_call(1, 1, 4096), set_unit_call(512),
                   read_call(1, 1, 512), set_unit_call(4096), read_call(2, 1, 4096)}));
}

// Nothing stops at the disk's size: the footer reads like any other sector, and what
// the host answers is the answer.
TEST_F(fixed_read, returns_the_host_answer_without_checking_the_range) {
  const test::stream_ptr disk = image.open();
  bytes buffer(512);
  image.fault_at_read(0);
  EXPECT_FALSE(disk->read(0, buffer.data(), 1)) << "a failing host read";
  // The disk is 64 KiB, sectors 0 to 127, so sector 128 is the footer that ends the image and 129
  // lies beyond it. The fault set above hits only the first read, so this one succeeds.
  EXPECT_TRUE(disk->read(128, buffer.data(), 1));
  const bytes full = image.builder.image();
  EXPECT_EQ(buffer, bytes(full.end() - 512, full.end()));
  EXPECT_FALSE(disk->read(129, buffer.data(), 1)) << "past the image";
}

}  // namespace
