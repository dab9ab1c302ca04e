// A host that leaves the module in static storage for exit() to unload, after the
// disk item looked its name up through the C++ library's default message facet.
#include <gtest/gtest.h>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

TEST(exit_unload, a_module_unloaded_by_exit_ends_the_process_cleanly) {
  const scratch_dir files;
  const std::string image = files.write("a.vhd", test::vhd_builder::fixed(64 * 1024).image());

  const tool_result result = run_program(STATIC_MODULE_HOST, {ZEL_VHD_MODULE_FILE, image});

  EXPECT_EQ(result.exit_code, 0) << result.err;  // -1: a crash, such as SIGSEGV
  // Standard output is a pipe, flushed only by exit() after the static objects went.
  EXPECT_EQ(result.out, "Virtual Hard Disk\n65536\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace tool_test
