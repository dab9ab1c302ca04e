// Disk N is the Nth image named: an image that gives no disk (unreadable where the module
// looks, not a VHD, a differencing image) would make every later export serve the wrong
// disk, so nbdkit refuses to start, naming the file and why, and runs no --run command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "faulty_file.hpp"
#include "image_set_refusal.hpp"
#include "nbdkit_server.hpp"
#include "test_images.hpp"

namespace nbd_test {
namespace {

using tool_test::scratch_dir;

enum class fault { unreadable_footer, not_a_vhd, differencing };

struct left_out_case {
  const char* name;
  fault kind;
};

// gtest names a failing case by this, rather than by the struct's bytes.
void PrintTo(const left_out_case& given, std::ostream* out) { *out << given.name; }

const left_out_case left_out_cases[] = {
    {"unreadable_footer", fault::unreadable_footer},
    {"not_a_vhd", fault::not_a_vhd},
    {"differencing", fault::differencing},
};

class left_out_image : public testing::TestWithParam<left_out_case> {
 protected:
  void SetUp() override {
    good1 = write_image(dir, "good1.vhd", fixed_image());
    good2 = write_image(dir, "good2.vhd", dynamic_image());
    switch (GetParam().kind) {
      case fault::unreadable_footer: {
        if (const std::string reason = test_support::faulty_file_unavailable(); !reason.empty()) {
          GTEST_SKIP() << reason;
        }
        const test::vhd_builder builder = dynamic_image();
        footer = builder.layout().footer_position;
        faulty.emplace(write_image(dir, "source.vhd", builder), dir.path("mount"), "bad.vhd",
                       footer, 512);
        bad = faulty->path();
        break;
      }
      case fault::not_a_vhd:
        bad = dir.write("bad.vhd", tool_test::as_bytes(std::string(4096, 'x')));
        break;
      case fault::differencing:
        bad = write_image(dir, "bad.vhd", dynamic_image().footer_u32(60, 4));
        break;
    }
  }

  scratch_dir dir;
  std::string good1, good2, bad;
  std::uint64_t footer = 0;
  std::optional<test_support::faulty_file> faulty;  // after dir: unmounted first
};

INSTANTIATE_TEST_SUITE_P(faults, left_out_image, testing::ValuesIn(left_out_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Between two good images and alone: nbdkit exits 1 with opened_set's words, which name the
// file; for the unreadable file that is the I/O error at the footer's byte, not "no VHD
// image found"; for the others the module's own line comes first.
TEST_P(left_out_image, nbdkit_refuses_to_start_naming_the_file_and_why) {
  const std::string listed = dir.path("listed");
  for (const std::vector<std::string>& images :
       {std::vector<std::string>{good1, bad, good2}, std::vector<std::string>{bad}}) {
    SCOPED_TRACE(images.size() == 1 ? "alone" : "between two good images");
    const refusal expected = image_set_refusal(images);
    EXPECT_EQ(expected.read_failed, GetParam().kind == fault::unreadable_footer);
    EXPECT_NE(expected.message.find("'" + bad + "'"), std::string::npos) << expected.message;
    EXPECT_EQ(expected.message.find(good1), std::string::npos) << expected.message;

    const tool_test::tool_result run =
        run_with_nbdkit({}, images, "nbdinfo --list \"$uri\" > " + listed);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const std::size_t reason = run.err.find("nbdkit: error: " + expected.message + "\n");
    EXPECT_NE(reason, std::string::npos) << run.err;
    EXPECT_NE(::access(listed.c_str(), F_OK), 0) << "nbdkit ran its --run command";

    if (GetParam().kind == fault::unreadable_footer) {
      const std::string io_error =
          "reading '" + bad + "' failed at byte " + std::to_string(footer) + ": Input/output error";
      EXPECT_NE(run.err.find(io_error), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("no VHD image found"), std::string::npos) << run.err;
    } else {
      // The module's open() fails, and says so, only when it accepts none of the images.
      if (images.size() == 1) {
        EXPECT_FALSE(expected.module_log.empty());
      }
      for (std::string line : expected.module_log) {
        line.pop_back();  // its '\n'
        const std::size_t logged = run.err.find("nbdkit: error: " + line + "\n");
        EXPECT_NE(logged, std::string::npos) << run.err;
        EXPECT_LT(logged, reason) << "the module's line comes first:\n" << run.err;
      }
    }
  }
}

}  // namespace
}  // namespace nbd_test
