// The image probe: which streams it accepts, the exact calls it makes on each, what it
// leaves in the record and in the stream.
#include "zel/plugins/vhd/probe_vhd.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "recording_host.hpp"
#include "vhd_builder.hpp"

namespace {

using test::bytes;
using test::fault;
using test::host_call;
using test::read_call;
using test::recording_stream;
using test::vhd_builder;
using calls = std::vector<host_call>;

// As a data offset this makes a range check by addition wrap: 2^64 - 1 plus 40 is 39.
constexpr std::uint64_t all_ones = ~std::uint64_t{0};

// Both helpers return a new builder by value, so a field patched for one case cannot leak into the
// next.
vhd_builder fixed() { return vhd_builder::fixed(4 * test::kib); }
vhd_builder dynamic() { return vhd_builder::dynamic(4 * test::mib, 2 * test::mib); }

// The stage after which a probe stops, and the exact calls up to it on a stream of
// `size` bytes.
enum class stops_after { size, footer, copy, header };

// Stages are cumulative, each adding its calls to those before. For an image of 1024 bytes the
// footer read is at position 512. With `stops_after::size` the function returns before `size -
// 512` is computed, which would wrap for a stream shorter than 512 bytes.
calls probe_calls(stops_after last, std::uint64_t size, std::uint64_t data_offset = 512) {
  calls out = {test::size_call()};
  if (last == stops_after::size) return out;
  // The unit is set once, after the size check and before the first read, so all positions and
  // counts that follow are in bytes.
  out.push_back(test::set_unit_call(1));
  out.push_back(read_call(size - 512, 512, 1));
  if (last == stops_after::footer) return out;
  out.push_back(read_call(0, 512, 1));
  if (last == stops_after::copy) return out;
  out.push_back(read_call(data_offset, 40, 1));
  return out;
}

// `expected` is the complete call list, so an extra call fails a case just as a missing one does.
// `prepare`, when set, arms faults on the stream before the probe sees it.
struct probe_case {
  std::string name;
  bytes image;
  bool accepted;
  calls expected;
  std::function<void(recording_stream&)> prepare = nullptr;
};

std::ostream& operator<<(std::ostream& out, const probe_case& c) { return out << c.name; }

// The expected stage follows the kind of builder, not a Disk Type patched into it. A case that
// changes the type so that the probe stops elsewhere must replace `expected`, as
// `disk_type_2_on_a_dynamic_image` does.
probe_case accept(std::string name, const vhd_builder& builder, std::uint64_t data_offset = 512) {
  bytes image = builder.image();
  // Computed before the return statement moves `image` away, since it needs the size.
  const calls expected = probe_calls(
      builder.is_dynamic() ? stops_after::header : stops_after::footer, image.size(), data_offset);
  return {std::move(name), std::move(image), true, expected};
}

// The caller names the last stage reached, which pins the order of the checks as well as the
// verdict. `data_offset` matters only when that stage is the header.
probe_case reject(std::string name, const vhd_builder& builder, stops_after last,
                  std::uint64_t data_offset = 512) {
  bytes image = builder.image();
  const calls expected = probe_calls(last, image.size(), data_offset);
  return {std::move(name), std::move(image), false, expected};
}

// Not an image: text, with the dynamic Disk Type at offset 60 of its last 512 bytes.
bytes text_with_dynamic_type(std::size_t size) {
  bytes out(size, 'x');
  // For 2048 bytes the type lands at 1596. The first 512 bytes remain all 'x', so they differ from
  // the last 512 in these four bytes.
  test::store_be32(out, size - 512 + 60, 3);
  return out;
}

// The footer takes 512 bytes, so 511 bytes of data give 1023, one short of the smallest accepted
// stream, and 512 give exactly 1024.
std::vector<probe_case> size_cases() {
  return {reject("fixed_image_of_1023_bytes", vhd_builder::fixed(511), stops_after::size),
          accept("fixed_image_of_1024_bytes", vhd_builder::fixed(512)),
          accept("fixed_image", fixed()), accept("dynamic_image", dynamic()),
          accept("dynamic_image_with_allocated_blocks",
                 vhd_builder::dynamic(4 * test::mib, 2 * test::mib).fill_block(1))};
}

std::vector<probe_case> field_cases() {
  std::vector<probe_case> out;
  // The comparison is case-sensitive and covers the whole cookie: the last two values differ from
  // `conectix` only in the final or the first letter.
  for (const char* cookie : {"Conectix", "CONECTIX", "conectiX", "conectiy", "xonectix"}) {
    out.push_back(reject(std::string("fixed_cookie_") + cookie, fixed().footer_bytes(0, cookie),
                         stops_after::footer));
  }
  // A dynamic image reads its copy before it looks at the cookie.
  out.push_back(
      reject("dynamic_cookie_CONECTIX", dynamic().footer_bytes(0, "CONECTIX"), stops_after::copy));

  // Only 0x00010000 is a valid version, and 0x00000100 is that value with its bytes reversed,
  // which catches a missing or doubled byte swap.
  for (std::uint32_t version : {0x00010001u, 0x00000000u, 0x00020000u, 0x00000100u}) {
    out.push_back(reject("fixed_version_" + std::to_string(version),
                         fixed().footer_u32(12, version), stops_after::footer));
  }
  out.push_back(
      reject("dynamic_version_1_1", dynamic().footer_u32(12, 0x00010001), stops_after::copy));

  // Only bit 1 (value 2) decides: 0xFFFFFFFD has every other bit set and is still rejected, while
  // 2, 3 and 0xFFFFFFFF below all contain it and pass.
  for (std::uint32_t features : {0u, 1u, 0xFFFFFFFDu}) {
    out.push_back(reject("fixed_features_" + std::to_string(features),
                         fixed().footer_u32(8, features), stops_after::footer));
  }
  for (std::uint32_t features : {2u, 3u, 0xFFFFFFFFu}) {
    out.push_back(
        accept("fixed_features_" + std::to_string(features), fixed().footer_u32(8, features)));
  }
  out.push_back(reject("dynamic_features_1", dynamic().footer_u32(8, 1), stops_after::copy));
  out.push_back(accept("dynamic_features_3", dynamic().footer_u32(8, 3)));
  return out;
}

std::vector<probe_case> disk_type_cases() {
  std::vector<probe_case> out;
  // On a dynamic image, both copies carrying the type: only 3 reads at position 0.
  // 0x03000000 is 3 stored in the wrong byte order.
  for (std::uint32_t type : {0u, 1u, 4u, 5u, 6u, 7u, 0x03000000u}) {
    out.push_back(reject("disk_type_" + std::to_string(type), dynamic().footer_u32(60, type),
                         stops_after::footer));
  }
  probe_case as_fixed = accept("disk_type_2_on_a_dynamic_image", dynamic().footer_u32(60, 2));
  // accept() assumed a header read because the builder is dynamic. With type 2 in the footer the
  // probe treats the image as fixed and stops after one read.
  as_fixed.expected = probe_calls(stops_after::footer, as_fixed.image.size());
  out.push_back(as_fixed);
  out.push_back(accept("disk_type_3", dynamic()));
  // A fixed image relabelled dynamic has no copy of its footer at position 0.
  out.push_back(
      reject("fixed_image_with_disk_type_3", fixed().footer_u32(60, 3), stops_after::copy));
  return out;
}

std::vector<probe_case> footer_copy_cases() {
  std::vector<probe_case> out;
  // The offsets run from the first byte to the last of the 512, including the reserved area from
  // 85 on, so comparing only the named fields would not be enough.
  for (std::size_t offset :
       {0u, 8u, 16u, 28u, 40u, 48u, 60u, 63u, 64u, 67u, 84u, 85u, 300u, 511u}) {
    out.push_back(reject("copy_differs_at_" + std::to_string(offset),
                         dynamic().break_footer_copy(offset), stops_after::copy));
  }
  // Shows that the type alone steers the probe to position 0: the text has no valid cookie, yet
  // the copy is read before the stream is turned down.
  out.push_back({"text_with_type_3_at_offset_60", text_with_dynamic_type(2048), false,
                 probe_calls(stops_after::copy, 2048)});
  return out;
}

std::vector<probe_case> position_cases() {
  std::vector<probe_case> out;
  const std::uint64_t size = dynamic().image().size();
  // A header of 40 bytes at `size - 39` ends one byte past the stream, and at `all_ones - 7` its
  // end wraps round to 32. The offset still appears unchanged in the expected read, so it is the
  // stream that refuses it.
  for (std::uint64_t offset : {size, size - 39, all_ones - 7, all_ones}) {
    out.push_back(reject("data_offset_" + std::to_string(offset), dynamic().footer_u64(16, offset),
                         stops_after::header, offset));
  }
  // The last offset at which 40 bytes fit. They are the tail of the footer itself, accepted as a
  // header because no header field is verified.
  out.push_back(
      accept("data_offset_at_the_last_40_bytes", dynamic().footer_u64(16, size - 40), size - 40));

  // The footer is sought only in the last 512 bytes. One extra byte already shifts that window off
  // the cookie, and 512 extra bytes push the footer out of it entirely.
  for (std::size_t extra : {1u, 511u, 512u}) {
    out.push_back(reject("fixed_with_" + std::to_string(extra) + "_bytes_after_the_footer",
                         fixed().trailing(extra), stops_after::footer));
  }
  out.push_back(
      reject("dynamic_with_bytes_after_the_footer", dynamic().trailing(512), stops_after::footer));
  return out;
}

// Fields that the probe carries without verifying them.
std::vector<probe_case> unverified_cases() {
  // Acceptance therefore promises nothing about these values: code that uses the record may meet a
  // block size of 0, no table entries or a table offset past the end, and must cope with them
  // itself.
  return {
      accept("fixed_wrong_checksum", fixed().footer_u32(64, 0xDEADBEEF)),
      accept("dynamic_wrong_checksum", dynamic().footer_u32(64, 0xDEADBEEF)),
      accept("fixed_sizes_unlike_the_stream", fixed().footer_u64(40, 1).footer_u64(48, all_ones)),
      accept("header_cookie_wrong", dynamic().header_bytes(0, "notspars")),
      accept("header_version_2", dynamic().header_u32(24, 0x00020000)),
      accept("header_checksum_wrong", dynamic().header_u32(36, 0x12345678)),
      accept("header_max_table_entries_0", dynamic().header_u32(28, 0)),
      accept("header_block_size_0", dynamic().header_u32(32, 0)),
      accept("header_table_offset_past_the_end", dynamic().header_u64(16, all_ones))};
}

// `index` counts reads from 0: footer, copy, header. `last` has to name the same stage, because
// the failing read is itself among the recorded calls.
probe_case failing_read(std::string name, const vhd_builder& builder, std::size_t index,
                        stops_after last) {
  probe_case out = reject(std::move(name), builder, last);
  // Captured by value, since the case is kept and run long after this function has returned.
  out.prepare = [index](recording_stream& stream) { stream.fault_at_read(index); };
  return out;
}

std::vector<probe_case> failing_read_cases() {
  return {failing_read("fixed_footer_read_fails", fixed(), 0, stops_after::footer),
          failing_read("dynamic_footer_read_fails", dynamic(), 0, stops_after::footer),
          failing_read("dynamic_copy_read_fails", dynamic(), 1, stops_after::copy),
          failing_read("dynamic_header_read_fails", dynamic(), 2, stops_after::header)};
}

// googletest accepts only letters, digits and underscores here and needs names unique within a
// suite, hence the prefixes and decimal numbers in the case names.
std::string case_name(const testing::TestParamInfo<probe_case>& info) { return info.param.name; }

// Each case runs with a record already filled by an earlier accepted probe, and with
// the stream's unit at 512 as another user might have left it.
class probe : public testing::TestWithParam<probe_case> {
 protected:
  void SetUp() override {
    // The handle is a temporary, so afterwards the record holds the only reference to `earlier`,
    // and its destroy count shows whether the record let go of it.
    ASSERT_TRUE(probe_vhd(make_handle<zel::rwb>(&earlier), out));
    // A fixed image leaves the dynamic header alone, so it gets a visible pattern here: even a
    // stray write of zeros would then be noticed.
    std::memset(&out.dynamic_header, 0x5A, sizeof out.dynamic_header);
    footer_before = out.footer;
    header_before = out.dynamic_header;
  }

  // Declared before `out` on purpose: members are destroyed in reverse order, so the record
  // releases its handle while `earlier` still exists.
  recording_stream earlier{vhd_builder::fixed(2048).image(), "earlier"};
  vhd_info out;
  vhd_footer footer_before;
  vhd_dynamic_header header_before;
};

bool same_bytes(const void* a, const void* b, std::size_t size) {
  return std::memcmp(a, b, size) == 0;
}

// The record the probe must produce from `image`, read here independently.
vhd_footer stored_footer(const bytes& image) {
  vhd_footer footer;
  // Takes only the bytes the struct covers, counted from the start of the last 512. The conversion
  // that follows is needed because the stored fields are big-endian.
  std::memcpy(&footer, image.data() + image.size() - 512, sizeof footer);
  footer.to_host_order();
  return footer;
}

// The expected record is rebuilt from the image bytes and compared whole, so a rejected stream may
// not leave even a partly filled footer or header behind.
TEST_P(probe, makes_exactly_the_expected_calls_and_fills_the_record_only_on_acceptance) {
  const probe_case& c = GetParam();
  recording_stream stream(c.image);
  stream.current_unit = 512;
  if (c.prepare) c.prepare(stream);
  const shared_handle<zel::rwb> handle = make_handle<zel::rwb>(&stream);

  EXPECT_EQ(probe_vhd(handle, out), c.accepted);

  EXPECT_EQ(stream.calls, c.expected);
  // More than one expected call means that the size check passed and set_unit(1) was reached. A
  // stream rejected for its size keeps the 512 set above.
  EXPECT_EQ(stream.current_unit, c.expected.size() > 1 ? 1u : 512u)
      << "set_unit(1) is never undone";
  if (c.accepted) {
    EXPECT_EQ(out.stream, handle);
    // The two references are `handle` and `out.stream`.
    EXPECT_EQ(handle.use_count(), 2) << "the probe keeps no reference of its own";
    EXPECT_EQ(earlier.destroy_count, 1) << "the record's previous handle is released";
    const vhd_footer footer = stored_footer(c.image);
    EXPECT_TRUE(same_bytes(&out.footer, &footer, sizeof footer));
    if (footer.disk_type == 3) {
      vhd_dynamic_header header;
      // In bounds for each accepted dynamic case, because the probe's own read of 40 bytes at this
      // offset has succeeded.
      std::memcpy(&header, c.image.data() + footer.data_offset, sizeof header);
      header.to_host_order();
      EXPECT_TRUE(same_bytes(&out.dynamic_header, &header, sizeof header));
    } else {
      EXPECT_TRUE(same_bytes(&out.dynamic_header, &header_before, sizeof header_before))
          << "a fixed image leaves the dynamic header as it was";
    }
  } else {
    EXPECT_EQ(handle.use_count(), 1) << "the probe keeps no reference of its own";
    EXPECT_EQ(out.stream.get(), &earlier);
    EXPECT_EQ(earlier.destroy_count, 0);
    EXPECT_TRUE(same_bytes(&out.footer, &footer_before, sizeof footer_before));
    EXPECT_TRUE(same_bytes(&out.dynamic_header, &header_before, sizeof header_before));
  }
  // `out` belongs to the fixture and outlives the locals of this body, so a handle left in it
  // would later call destroy() on a stream that is gone.
  out.stream.reset();  // before `stream` goes
}

INSTANTIATE_TEST_SUITE_P(size, probe, testing::ValuesIn(size_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(fields, probe, testing::ValuesIn(field_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(disk_type, probe, testing::ValuesIn(disk_type_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(footer_copy, probe, testing::ValuesIn(footer_copy_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(positions, probe, testing::ValuesIn(position_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(unverified, probe, testing::ValuesIn(unverified_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(failing_read, probe, testing::ValuesIn(failing_read_cases()), case_name);

// The values that the rest of the module reads from an accepted dynamic record.
TEST(probe_record, holds_the_dynamic_values_in_host_order) {
  // The values checked below change when their bytes are reversed: a type of 3 left unswapped on a
  // little-endian host would read as 0x03000000.
  const vhd_builder builder = vhd_builder::dynamic(6 * test::mib, 512 * test::kib).fill_block(3);
  recording_stream stream(builder.image());
  vhd_info out;
  ASSERT_TRUE(probe_vhd(make_handle<zel::rwb>(&stream), out));
  EXPECT_EQ(out.footer.disk_type, 3u);
  EXPECT_EQ(out.footer.original_size, 6u * test::mib);
  EXPECT_EQ(out.dynamic_header.table_offset, builder.layout().table_position);
  EXPECT_EQ(out.dynamic_header.block_size, 512u * test::kib);
  EXPECT_EQ(stream.destroy_count, 0);
  out.stream.reset();
  EXPECT_EQ(stream.destroy_count, 1) << "the record held the only reference";
}

// A host exception passes through; the probe's reference goes with it and the record
// stays as it was.
TEST(probe_exception, passes_through_and_releases_the_reference) {
  // Unlike the failing reads above, which make the probe answer false, these faults throw. There
  // is one for each point where the probe asks the stream for its size or data.
  const std::vector<std::pair<const char*, std::function<void(recording_stream&)>>> faults = {
      {"size", [](recording_stream& s) { s.raise_on_size(); }},
      {"footer read", [](recording_stream& s) { s.fault_at_read(0, fault::raise); }},
      {"copy read", [](recording_stream& s) { s.fault_at_read(1, fault::raise); }},
      {"header read", [](recording_stream& s) { s.fault_at_read(2, fault::raise); }}};
  for (const auto& [where, arm] : faults) {
    SCOPED_TRACE(where);
    recording_stream stream(dynamic().image());
    arm(stream);
    const shared_handle<zel::rwb> handle = make_handle<zel::rwb>(&stream);
    vhd_info out;
    EXPECT_THROW(probe_vhd(handle, out), std::runtime_error);
    // Back to the test's own reference, so the copies made inside the probe were released during
    // unwinding.
    EXPECT_EQ(handle.use_count(), 1);
    EXPECT_EQ(out.stream, nullptr);
    // The record starts out empty here, so a zero type and a null stream show that nothing was
    // stored before the exception, even when the footer had already been read.
    EXPECT_EQ(out.footer.disk_type, 0u);
  }
}

}  // namespace
