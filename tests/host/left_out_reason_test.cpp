// Why an image was left out, in words: a table of damaged files, each of which the module
// refuses, opened through opened_set as every host opens its images, with the reason that
// the host's own look gives for it. Files of other formats come from qemu-img itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/session/loaded_module.hpp"
#include "host/session/opened_set.hpp"
#include "scratch_dir.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::mib;
using test::vhd_builder;

// Byte offsets of fields from the start of a 512-byte footer. They hold for the footer at the end
// of the file and for the copy at the start of a dynamic image alike.
constexpr std::size_t time_stamp = 24;
constexpr std::size_t disk_type = 60;
constexpr std::size_t data_offset = 16;

// Makes the damaged file in `files` and answers its path.
using make_file = std::function<std::string(const scratch_dir& files)>;

// One row of the table. The name becomes part of the gtest test name, so it must be unique and
// made of letters, digits and underscores. The reason is compared whole, not searched for, so a
// change of wording in the host needs the same change here. Besides "{size}", the text may hold
// "{size-20}"; with_size() fills in both once the file exists.
struct reason_case {
  const char* name;
  make_file make;
  std::string reason;  // "{size}" stands for the file's size
};

// gtest names a failing case by this, rather than by the struct's bytes.
void PrintTo(const reason_case& given, std::ostream* out) { *out << given.name; }

// The builder is captured by value, since the file is written only when the test runs, long after
// a temporary builder in the table is gone.
make_file built(const vhd_builder& builder) {
  return [builder](const scratch_dir& files) { return files.write("image.vhd", builder.image()); };
}

// The change is made to the finished image, after the builder has set its checksums. A changed
// footer byte therefore leaves a stale checksum, unless the change calls fix_checksum() itself.
make_file changed(const vhd_builder& builder, std::function<void(bytes&)> change) {
  return [builder, change](const scratch_dir& files) {
    bytes image = builder.image();
    change(image);
    return files.write("image.vhd", image);
  };
}

// For contents that do not come from a builder, such as an empty file or plain zeros.
make_file raw(bytes contents) {
  return [contents](const scratch_dir& files) { return files.write("image.vhd", contents); };
}

// A file of another format, made by qemu-img.
make_file by_qemu_img(const std::string& format) {
  return [format](const scratch_dir& files) {
    const std::string path = files.path("image." + format);
    const std::string command =
        "qemu-img create -q -f " + format + " '" + path + "' 4M > /dev/null 2>&1";
    // The command's output is discarded, so a failure shows the command itself. This expectation
    // does not stop the test; if no file was made, the stat() in the test body does.
    EXPECT_EQ(std::system(command.c_str()), 0) << command << " (scripts/test installs qemu-utils)";
    return path;
  };
}

// The parent's name as a differencing image stores it: UTF-16, big-endian.
std::string utf16_units(const std::vector<std::uint16_t>& units) {
  // Takes code units rather than characters, so that a row can store text that is not valid
  // UTF-16, such as a lone surrogate. The high byte goes first: 0x00E9 is stored as 00 E9. The
  // result may hold zero bytes, so its length counts, not a terminator.
  std::string stored;
  for (const std::uint16_t unit : units) {
    stored += static_cast<char>(unit >> 8);
    stored += static_cast<char>(unit & 0xFF);
  }
  return stored;
}

// Widens each character to one unit, so "b" becomes 00 62. This holds for ASCII only: a byte of
// 0x80 or more may be negative as a char and would widen to 0xFFxx.
std::string utf16_be(const std::string& ascii) {
  return utf16_units(std::vector<std::uint16_t>(ascii.begin(), ascii.end()));
}

// Recomputes the checksum of the footer at `start`, which needs 512 bytes from there. It is the
// complement of the sum of the footer's bytes, without the four at 64 to 67 that hold the checksum
// itself, stored big-endian: a sum of 0x1000 gives 0xFFFFEFFF. Call it after the last change to
// the footer, or the stored value is stale again.
void fix_checksum(bytes& image, std::size_t start) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    if (i < 64 || i >= 68) sum += image[start + i];
  }
  test::store_be32(image, start + 64, ~sum);
}

// These constants are initialised in the order they stand in, and the table below copies from them
// while it is being built, so they must stay above it.
const vhd_builder dynamic = vhd_builder::dynamic(4 * mib).fill_block(1);
const vhd_builder fixed = vhd_builder::fixed(mib);
// A fixed image has no second footer, so once its end is cut off nothing tells it from any other
// file. The reason has to name both possibilities.
const std::string no_footer =
    "its last 512 bytes hold no VHD footer (no cookie \"conectix\"): it is not a VHD image, or a "
    "fixed one cut short";
// A dynamic image that lost its end can still be recognised by the copy of the footer in its first
// 512 bytes, so it gets a more definite reason than a fixed one.
const std::string cut_short =
    "the file looks cut short: it starts as a dynamic VHD image does, with a copy of the footer, "
    "but does not end with the footer";
// The start of a sentence that the rows complete: with the parent's name where the header gives
// one and passes its checksum, and without it otherwise.
const std::string differencing =
    "it is a differencing image, which is not supported: it needs its parent image";
const std::string only_two_types = ", and only fixed (2) and dynamic (3) images are read";

// A field set through the builder gets a matching checksum, so the reason names the field alone;
// version_1_1 is such a row. After keep_checksums(), or a change to the finished image, the
// checksum no longer fits and the reason says so too. Where the two footers differ, the checksums
// decide which one is called damaged: one failure names that footer, two name both, and none, as
// in copy_rewritten_with_its_checksum, leaves the question open.
const std::vector<reason_case> reason_cases = {
    {"empty", raw({}), "the file is empty"},
    {"one_byte_too_small", raw(bytes(1023, 0)),
     "the file is 1023 bytes, less than the 1024 bytes of the smallest VHD image"},
    {"zeros", raw(bytes(1024, 0)), no_footer},
    {"text", raw(test::counting_bytes(100000)), no_footer},
    {"fixed_cut_before_its_footer",
     changed(fixed, [](bytes& image) { image.resize(image.size() - 512); }), no_footer},
    {"dynamic_cut_before_its_footer",
     changed(dynamic, [](bytes& image) { image.resize(image.size() - 512); }), cut_short},
    {"dynamic_cut_inside_a_block",
     changed(dynamic, [](bytes& image) { image.resize(image.size() / 2 + 100); }), cut_short},
    {"fixed_with_bytes_after_its_footer", built(vhd_builder(fixed).trailing(100)),
     "its footer does not end the file: 100 bytes follow it, and a VHD image ends with its "
     "footer"},
    {"dynamic_padded_after_its_footer", built(vhd_builder(dynamic).trailing(4096)),
     "its footer does not end the file: 4096 bytes follow it, and a VHD image ends with its "
     "footer"},
    {"cookie_in_capitals", built(vhd_builder(fixed).footer_bytes(0, "CONECTIX")),
     "its last 512 bytes look like a VHD footer but start with \"CONECTIX\", not the cookie "
     "\"conectix\""},
    {"cookie_of_other_bytes",
     built(vhd_builder(fixed).footer_bytes(0, std::string("co\0\x01\xff", 5))),
     "its last 512 bytes look like a VHD footer but start with bytes 63 6f 00 01 ff 74 69 78, "
     "not the cookie \"conectix\""},
    {"copy_damaged", built(vhd_builder(dynamic).break_footer_copy(time_stamp)),
     "the copy of the footer in its first 512 bytes differs from the footer at its end, in Time "
     "Stamp; the copy fails its checksum, so it is the damaged one"},
    {"footer_at_the_end_damaged",
     changed(dynamic, [](bytes& image) { image[image.size() - 512 + 40] ^= 0x10; }),
     "the copy of the footer in its first 512 bytes differs from the footer at its end, in "
     "Original Size; the footer at the end fails its checksum, so it is the damaged one"},
    {"copy_rewritten_with_its_checksum",
     changed(vhd_builder(dynamic).break_footer_copy(time_stamp),
             [](bytes& image) { fix_checksum(image, 0); }),
     "the copy of the footer in its first 512 bytes differs from the footer at its end, in Time "
     "Stamp and Checksum"},
    {"both_damaged",
     changed(vhd_builder(dynamic).break_footer_copy(100),
             [](bytes& image) { image[image.size() - 512 + 36] ^= 1; }),
     "the copy of the footer in its first 512 bytes differs from the footer at its end, in "
     "Creator Host OS and Reserved; both fail their checksums"},
    {"copy_missing", changed(dynamic, [](bytes& image) { std::fill_n(image.begin(), 512, 0); }),
     "it ends with the footer of a dynamic image but does not start with the copy of it that a "
     "dynamic image starts with"},
    {"version_1_1", built(vhd_builder(fixed).footer_u32(12, 0x00010001)),
     "its footer gives File Format Version 1.1 (0x00010001), and only version 1.0 is read"},
    {"version_2_0_with_a_wrong_checksum",
     built(vhd_builder(fixed).footer_u32(12, 0x00020000).keep_checksums()),
     "its footer gives File Format Version 2.0 (0x00020000), and only version 1.0 is read; the "
     "footer also fails its checksum, so it is damaged"},
    {"features_without_the_reserved_bit", built(vhd_builder(dynamic).footer_u32(8, 1)),
     "its footer's Features (0x00000001) lack the bit 0x2 that every VHD image sets"},
    {"differencing_with_its_parent_named",
     built(vhd_builder(dynamic).footer_u32(disk_type, 4).header_bytes(64, utf16_be("base.vhd"))),
     differencing + " (\"base.vhd\"), of which it holds only the changes"},
    // U+00E9, U+1F600 as a surrogate pair, a lone surrogate, a control character.
    {"differencing_with_a_name_beyond_ascii",
     built(vhd_builder(dynamic)
               .footer_u32(disk_type, 4)
               .header_bytes(64, utf16_units({'d', 0x00E9, 0xD83D, 0xDE00, 0xDC00, 0x001B, '.', 'v',
                                              'h', 'd'}))),
     differencing + " (\"d\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd?.vhd\"), of which it holds only "
                    "the changes"},
    {"differencing_without_a_name", built(vhd_builder(dynamic).footer_u32(disk_type, 4)),
     differencing + ", of which it holds only the changes"},
    {"differencing_whose_header_fails_its_checksum",
     built(vhd_builder(dynamic)
               .footer_u32(disk_type, 4)
               .header_bytes(64, utf16_be("base.vhd"))
               .header_u32(36, 1)),
     differencing + ", of which it holds only the changes"},
    {"disk_type_0", built(vhd_builder(fixed).footer_u32(disk_type, 0)),
     "its footer gives Disk Type 0 (none)" + only_two_types},
    {"disk_type_5", built(vhd_builder(dynamic).footer_u32(disk_type, 5)),
     "its footer gives Disk Type 5 (reserved)" + only_two_types},
    {"disk_type_9", built(vhd_builder(fixed).footer_u32(disk_type, 9)),
     "its footer gives Disk Type 9 (unknown)" + only_two_types},
    {"header_past_the_end", built(vhd_builder(dynamic).footer_u64(data_offset, 1ull << 40)),
     "the dynamic header is not where the footer points: Data Offset 1099511627776 lies past the "
     "end of the file ({size})"},
    {"header_across_the_end",
     changed(vhd_builder(dynamic),
             [](bytes& image) {
               // Both footers get the same new position and a matching checksum; otherwise the
               // reason would be about a difference between the copies or a damaged footer, and
               // the header's position would not be reached. From size - 20, just 20 bytes are
               // left for a header that needs at least 40.
               for (const std::size_t footer : {std::size_t{0}, image.size() - 512}) {
                 test::store_be64(image, footer + data_offset, image.size() - 20);
                 fix_checksum(image, footer);
               }
             }),
     "the dynamic header is not where the footer points: Data Offset {size-20} leaves less "
     "than the header's 40 bytes before the end of the file ({size})"},
    {"dynamic_without_a_header_position",
     built(vhd_builder(dynamic).footer_u64(data_offset, ~0ull)),
     "its footer says it is a dynamic image but gives no position for its dynamic header (Data "
     "Offset 0xffffffffffffffff, as in a fixed image)"},
    {"vhdx_by_qemu_img", by_qemu_img("vhdx"),
     "it is a VHDX image (the newer format), not a VHD image"},
    {"qcow2_by_qemu_img", by_qemu_img("qcow2"),
     "it is a qcow image (QEMU's format), not a VHD image"},
    {"vmdk_by_qemu_img", by_qemu_img("vmdk"), "it is a VMDK image, not a VHD image"},
    {"vdi_by_qemu_img", by_qemu_img("vdi"),
     "it is a VDI image (VirtualBox's format), not a VHD image"},
};

// Fills in the sizes that the table cannot know. For a file of 5000 bytes, "{size}" becomes "5000
// bytes" and "{size-20}" becomes plain "4980", since it stands for a position.
std::string with_size(std::string text, std::uint64_t size) {
  // Neither mark is contained in the other, so their order does not matter. For a file under 20
  // bytes size - 20 wraps around, but the value is used only where a text holds that mark.
  for (const auto& [mark, value] :
       {std::pair<std::string, std::uint64_t>{"{size}", size}, {"{size-20}", size - 20}}) {
    // Replaces each occurrence, as a reason may give the size more than once. The loop ends
    // because the inserted text never contains a mark.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), std::to_string(value) + (mark == "{size}" ? " bytes" : ""));
    }
  }
  return text;
}

// gtest builds a new fixture for each row, so each case has a loaded_module object of its own.
class left_out_reason_test : public ::testing::TestWithParam<reason_case> {
 protected:
  const std::shared_ptr<const zel_host::loaded_module> module =
      std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE);
};

// The file is the only one given, so leaving it out leaves no disk, and the constructor throws
// even under report_what_is_found. The size is taken from the file on disk, because images from
// the builder or from qemu-img have sizes that the table does not state.
TEST_P(left_out_reason_test, names_the_check_that_the_file_fails) {
  const scratch_dir files;
  const std::string path = GetParam().make(files);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
  try {
    const zel_host::opened_set set(module, zel_host::file_sources({path}),
                                   zel_host::image_rule::report_what_is_found);
    FAIL() << "the module accepted " << path;
  } catch (const zel_host::images_refused& refused) {
    // Must stop the test if it fails, since front() on an empty list is undefined.
    ASSERT_EQ(refused.images().size(), 1u);
    const zel_host::left_out_image& image = refused.images().front();
    // The file could be read in full and was refused for its contents, so the reason must not come
    // with a read failure.
    EXPECT_FALSE(image.failure) << "no read failed";
    EXPECT_EQ(image.reason,
              with_size(GetParam().reason, static_cast<std::uint64_t>(status.st_size)));
    // The exception's text must carry the same words as the image's own reason, after the path, so
    // that a host printing only what() loses nothing.
    EXPECT_EQ(std::string(refused.what()),
              "no VHD image found: '" + path + "' is left out: " + image.reason);
  }
}

// The last argument names each case after its row instead of its index, so a single one can be
// picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(damaged, left_out_reason_test, ::testing::ValuesIn(reason_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An image left out among accepted ones gets the same words; the accepted ones are served.
TEST(left_out_reason, an_image_among_others_is_named_with_its_reason) {
  const auto module = std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE);
  const scratch_dir files;
  bytes cut = dynamic.image();
  // Takes off exactly the footer at the end. The copy at the start stays, which is why cut_short
  // is expected and not no_footer.
  cut.resize(cut.size() - 512);
  const std::string good = files.write("good.vhd", fixed.image());
  const std::string bad = files.write("cut.vhd", cut);
  const zel_host::opened_set set(module, zel_host::file_sources({good, bad}),
                                 zel_host::image_rule::report_what_is_found);
  ASSERT_EQ(set.disks().size(), 1u);
  ASSERT_EQ(set.left_out().size(), 1u);
  // The index is the image's place in the list that was passed in, where the cut file is second,
  // and not its place among those left out.
  EXPECT_EQ(set.left_out()[0].index, 1u);
  EXPECT_EQ(set.left_out()[0].reason, cut_short);

  // The same two files under the stricter rule: one image left out is enough to refuse the set,
  // although the other is good.
  try {
    const zel_host::opened_set served(module, zel_host::file_sources({good, bad}),
                                      zel_host::image_rule::serve_every_image);
    FAIL() << "a host that numbers its disks served without " << bad;
  } catch (const zel_host::images_refused& refused) {
    // Without the words "no VHD image found", which would be untrue here: good.vhd was accepted.
    EXPECT_EQ(std::string(refused.what()), "'" + bad + "' is left out: " + cut_short);
  }
}

}  // namespace
}  // namespace tool_test
