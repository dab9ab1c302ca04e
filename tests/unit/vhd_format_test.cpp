// Conversion of the stored VHD structures to host order: exactly the integer fields
// are converted, every other byte stays as stored.
#include "zel/plugins/vhd/vhd_format.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vhd_builder.hpp"

namespace {

using test::bytes;

// One row of a layout table: `width` bytes at `offset` of the stored record. A row with
// `converted` set must be 4 or 8 bytes wide, the widths host_value() can read; `name` serves only
// the failure trace.
struct field {
  const char* name;
  std::size_t offset;
  std::size_t width;
  bool converted;
};

// Rows stand in offset order and fill the record: the last ends at 85 + 427 = 512, the footer's
// size. The geometry is 4 bytes wide but stays as stored, since it is not one integer.
const std::vector<field> footer_fields = {
    {"cookie", 0, 8, false},          {"features", 8, 4, true},
    {"format version", 12, 4, true},  {"data offset", 16, 8, true},
    {"time stamp", 24, 4, true},      {"creator application", 28, 4, false},
    {"creator version", 32, 4, true}, {"creator host os", 36, 4, true},
    {"original size", 40, 8, true},   {"current size", 48, 8, true},
    {"disk geometry", 56, 4, false},  {"disk type", 60, 4, true},
    {"checksum", 64, 4, true},        {"unique id", 68, 16, false},
    {"saved state", 84, 1, false},    {"reserved", 85, 427, false}};

// The rows end at 36 + 4 = 40, so the final size check also requires that vhd_dynamic_header holds
// nothing after the checksum.
const std::vector<field> header_fields = {{"cookie", 0, 8, false},
                                          {"data offset", 8, 8, true},
                                          {"table offset", 16, 8, true},
                                          {"header version", 24, 4, true},
                                          {"max table entries", 28, 4, true},
                                          {"block size", 32, 4, true},
                                          {"checksum", 36, 4, true}};

// Stored bytes that differ within every field, so that a reversal shows.
bytes stored_pattern(std::size_t size) {
  bytes out(size);
  // 37 is odd, so any 256 consecutive bytes are all different: the first four are 11, 48, 85 and
  // 122.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return out;
}

// The value of a big-endian integer field, as the module must see it after conversion.
std::uint64_t big_endian_value(const bytes& stored, const field& f) {
  std::uint64_t value = 0;
  // Built by shifts, so the expectation does not depend on the host's byte order. The footer's
  // features, at offset 8, are stored as 33 58 7d a2 and give 0x33587da2.
  for (std::size_t i = 0; i < f.width; ++i) value = value << 8 | stored[f.offset + i];
  return value;
}

std::uint64_t host_value(const bytes& converted, const field& f) {
  if (f.width == 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, converted.data() + f.offset, 4);
    return value;
  }
  std::uint64_t value = 0;
  std::memcpy(&value, converted.data() + f.offset, 8);
  return value;
}

template <class Record>
void expect_converted_as_listed(const std::vector<field>& fields) {
  const bytes stored = stored_pattern(sizeof(Record));
  Record record;
  // The record is filled and read back as raw bytes, so the check goes by offsets and cannot be
  // misled by a member's name or type.
  std::memcpy(&record, stored.data(), sizeof record);
  record.to_host_order();
  bytes converted(sizeof record);
  std::memcpy(converted.data(), &record, sizeof record);

  std::size_t covered = 0;
  for (const field& f : fields) {
    SCOPED_TRACE(f.name);
    // After the 8-byte cookie `covered` is 8, so the next row must start at 8. A skipped or
    // overlapping row stops the check here.
    ASSERT_EQ(f.offset, covered) << "the table must list the fields without gaps";
    covered += f.width;
    if (f.converted) {
      EXPECT_EQ(host_value(converted, f), big_endian_value(stored, f));
    } else {
      EXPECT_EQ(bytes(converted.begin() + f.offset, converted.begin() + f.offset + f.width),
                bytes(stored.begin() + f.offset, stored.begin() + f.offset + f.width));
    }
  }
  // Catches rows missing at the end, which the check for gaps cannot see.
  EXPECT_EQ(covered, sizeof(Record));
}

TEST(to_host_order, converts_exactly_the_integer_fields_of_the_footer) {
  expect_converted_as_listed<vhd_footer>(footer_fields);
}

TEST(to_host_order, converts_exactly_the_integer_fields_of_the_dynamic_header) {
  expect_converted_as_listed<vhd_dynamic_header>(header_fields);
}

// The named members hold the values that the format stores at their offsets.
TEST(to_host_order, gives_the_members_the_stored_values) {
  // Overwrites the current size, at offset 48, so that it differs from the original size and a
  // mix-up of the two members shows.
  const test::vhd_builder builder =
      test::vhd_builder::dynamic(6 * test::mib, 2 * test::mib).footer_u64(48, 0x0102030405060708);
  const bytes image = builder.image();
  vhd_footer footer;
  // The footer is the last 512 bytes of the image.
  std::memcpy(&footer, image.data() + image.size() - 512, sizeof footer);
  footer.to_host_order();
  EXPECT_EQ(footer.features, 2u);
  EXPECT_EQ(footer.format_version, 0x00010000u);
  EXPECT_EQ(footer.data_offset, 512u);
  EXPECT_EQ(footer.original_size, 6u * test::mib);
  EXPECT_EQ(footer.current_size, 0x0102030405060708u);
  EXPECT_EQ(footer.disk_type, 3u);

  vhd_dynamic_header header;
  // The header lies at 512, the data offset that the footer gave above.
  std::memcpy(&header, image.data() + 512, sizeof header);
  header.to_host_order();
  EXPECT_EQ(header.table_offset, builder.layout().table_position);
  // One entry per block: 6 MiB / 2 MiB = 3.
  EXPECT_EQ(header.max_table_entries, 3u);
  EXPECT_EQ(header.block_size, 2u * test::mib);
  EXPECT_EQ(header.header_version, 0x00010000u);
}

}  // namespace
