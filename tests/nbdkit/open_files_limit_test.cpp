// Every image stays open while nbdkit serves it: 1,100 images under a soft limit of
// 1,024 open files are served, as the plugin raises the soft limit to the hard one.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "nbdkit_server.hpp"
#include "test_images.hpp"

namespace nbd_test {
namespace {

TEST(open_files_limit, eleven_hundred_images_pass_a_soft_limit_of_1024) {
  constexpr std::size_t count = 1100;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count + 100) {
    GTEST_SKIP() << "the hard limit of open files here, " << limit.rlim_max
                 << ", leaves no room for " << count << " images";
  }
  const tool_test::scratch_dir dir;
  const auto image_of = [](std::size_t index) {
    return test::vhd_builder::fixed(4096).write(
        0, test::counting_bytes(8, static_cast<std::uint8_t>(index)));
  };
  std::vector<std::string> images;
  for (std::size_t index = 0; index < count; ++index) {
    images.push_back(write_image(dir, "image-" + std::to_string(index) + ".vhd", image_of(index)));
  }
  tool_test::run_options limited;
  limited.limits = {{RLIMIT_NOFILE, 1024, limit.rlim_max}};

  // The last export and one in the middle, each read whole.
  const std::string copy = dir.path("copy.raw");
  for (const std::size_t disk : {count, std::size_t{700}}) {
    SCOPED_TRACE("disk" + std::to_string(disk));
    const tool_test::tool_result run = run_with_nbdkit(
        {}, images,
        "nbdcopy \"nbd+unix:///disk" + std::to_string(disk) + "?socket=$unixsocket\" " + copy,
        limited);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(tool_test::read_file(copy) == image_of(disk - 1).disk());
  }
}

}  // namespace
}  // namespace nbd_test
