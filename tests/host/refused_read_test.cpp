// The cause that every host gives for a refused read of a disk: the file's failed read
// first, then the layout's reason, then the sentence for a refusal nothing explains.
#include "host/layout/refused_read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/io/file_stream.hpp"
#include "scratch_dir.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::mib;
using test::vhd_builder;

const char nothing_in_the_way[] =
    "the module refused them, though no read of the image failed and its layout shows nothing "
    "in the way";

struct cause_case {
  const char* name;
  bool file_failed;  // a read of the file failed: its description is the cause
  bool with_layout;  // the host has its look at the layout
  std::uint64_t position;
  std::string cause;  // "{size}" stands for the file's size
};

void PrintTo(const cause_case& given, std::ostream* out) { *out << given.name; }

const cause_case cause_cases[] = {
    {"a_failed_read_of_the_file_comes_first", true, true, 0,
     "reading 'image.vhd' failed at byte 1536: Input/output error"},
    {"the_layout_names_the_damaged_entry", false, true, 0,
     "block 0's table entry 0x7fffff00 puts it at byte 1099511496704, past the file's end at "
     "{size}"},
    {"a_readable_byte_leaves_the_refusal_unexplained", false, true, 2 * mib, nothing_in_the_way},
    {"without_a_layout_the_refusal_is_unexplained", false, false, 0, nothing_in_the_way},
};

class refused_read_test : public ::testing::TestWithParam<cause_case> {};

TEST_P(refused_read_test, gives_the_first_cause_it_has) {
  const test::bytes image = vhd_builder::dynamic(4 * mib).table_entry(0, 0x7fffff00).image();
  const scratch_dir files;
  const auto stream = zel_host::file_stream::open(files.write("image.vhd", image));
  const zel_host::image_layout layout = zel_host::read_image_layout(*stream);
  std::optional<zel_host::read_failure> failure;
  if (GetParam().file_failed) {
    failure.emplace();
    failure->path = "image.vhd";
    failure->offset = 1536;
    failure->error_number = EIO;
  }
  std::string expected = GetParam().cause;
  const std::size_t size = expected.find("{size}");
  if (size != std::string::npos) expected.replace(size, 6, std::to_string(image.size()));
  EXPECT_EQ(zel_host::refused_read_cause(failure, GetParam().with_layout ? &layout : nullptr,
                                         GetParam().position),
            expected);
}

INSTANTIATE_TEST_SUITE_P(cases, refused_read_test, ::testing::ValuesIn(cause_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tool_test
