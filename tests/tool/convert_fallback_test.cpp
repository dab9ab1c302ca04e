// zel-vhd convert on a file system that cannot make unnamed files (O_TMPFILE answers
// EOPNOTSUPP): the output is written under a hidden name beside OUTPUT, which must be
// the file written when it takes OUTPUT's name, and which no failure leaves behind.
// bindfs, a FUSE file system, shows a scratch directory so; the test mounts it and
// unmounts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::mib;
using test::vhd_builder;
using names = std::vector<std::string>;

bool succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// `source` shown at `mount_point` by bindfs, for as long as the object lives. The paths
// may hold no single quote. Only the user who mounts it, who also runs the tool, reaches
// it: bindfs would ask for allow_other, which only root may use unless /etc/fuse.conf
// says user_allow_other.
class bindfs_mount {
 public:
  bindfs_mount(const std::string& source, const std::string& mount_point)
      : mount_point(mount_point) {
    // For its own user only (--no-allow-other): Debian's /etc/fuse.conf lets only root
    // open a mount to others, which bindfs would otherwise ask for.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason =
          std::string("bindfs needs FUSE, and /dev/fuse is not usable: ") + std::strerror(errno);
    } else if (!succeeds("command -v bindfs") || !succeeds("command -v fusermount3")) {
      reason = "bindfs or fusermount3 is not installed";
    } else if (!succeeds("bindfs --no-allow-other '" + source + "' '" + mount_point + "'")) {
      reason = "bindfs cannot mount " + source + " at " + mount_point;
    } else {
      mounted = true;
      const int unnamed = ::open(mount_point.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
      if (unnamed >= 0) {
        ::close(unnamed);
        reason = "this bindfs makes unnamed files: nothing here needs the hidden name";
      }
    }
  }
  ~bindfs_mount() {
    if (!mounted) return;
    // A mount may stay busy for a moment after the last program using it ended.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (succeeds("fusermount3 -u '" + mount_point + "'")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    succeeds("fusermount3 -u -z '" + mount_point + "'");
  }
  bindfs_mount(const bindfs_mount&) = delete;
  bindfs_mount& operator=(const bindfs_mount&) = delete;

  // Why the mount cannot serve the tests, or "" when it can.
  const std::string& unavailable() const { return reason; }

 private:
  std::string mount_point;
  std::string reason;
  bool mounted = false;
};

class convert_fallback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(files.path("source").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(files.path("mount").c_str(), 0755), 0);
    mount = std::make_unique<bindfs_mount>(files.path("source"), files.path("mount"));
    if (!mount->unavailable().empty()) GTEST_SKIP() << mount->unavailable();
  }
  void TearDown() override { mount.reset(); }

  // The hidden name in the source directory, waited for (up to 30 s) while `tool` runs.
  std::string wait_for_hidden_name(pid_t tool) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && ::kill(tool, 0) == 0) {
      for (const std::string& name : files.names("source")) {
        if (name.rfind(".out.raw.partial-", 0) == 0) return name;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no hidden name appeared";
    return "";
  }

  scratch_dir files;
  std::unique_ptr<bindfs_mount> mount;
  const vhd_builder image = vhd_builder::fixed(2 * mib).write(mib, test::counting_bytes(4096));
  const std::string input = files.write("in.vhd", image.image());
  const std::string output = files.path("mount/out.raw");
};

TEST_F(convert_fallback, writes_the_output_with_the_permissions_due_and_leaves_no_other_name) {
  const tool_result made = run_tool({"convert", input, output});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_TRUE(read_file(output) == image.disk());
  struct stat status {};
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask) << "not the hidden file's 0600";

  ASSERT_EQ(::chmod(output.c_str(), 0640), 0);
  const tool_result replaced = run_tool({"convert", "--force", input, output});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(files.names("source"), names{"out.raw"});
}

// The hidden name is cut so that it fits beside an OUTPUT name of 255 bytes.
TEST_F(convert_fallback, names_of_255_bytes_work) {
  const std::string name(255, 'n');
  const tool_result made = run_tool({"convert", input, files.path("mount/" + name)});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  const tool_result replaced = run_tool({"convert", "--force", input, files.path("mount/" + name)});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(files.names("source"), names{name});
}

// Another program puts its own file at the hidden name during the copy: the tool finds
// that the name no longer holds the file it wrote, fails, and leaves that file alone.
TEST_F(convert_fallback, a_replaced_hidden_file_is_refused_and_left_alone) {
  const std::string large = files.write(
      "large.vhd", vhd_builder::dynamic(std::uint64_t{64} << 30).every_block_at(0).image());
  std::string hidden;
  run_options options;
  options.while_running = [&](pid_t tool) {
    hidden = wait_for_hidden_name(tool);
    ::kill(tool, SIGSTOP);
    ::unlink(files.path("source/" + hidden).c_str());
    files.write("source/" + hidden, test::counting_bytes(9));
    ::kill(tool, SIGCONT);
  };
  const tool_result result = run_tool({"convert", large, output}, options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "zel-vhd: the temporary file '" + files.path("mount/" + hidden) + "' of '" +
                            output +
                            "' was replaced by another program; the partial output was removed\n");
  EXPECT_EQ(files.names("source"), names{hidden});
  EXPECT_EQ(read_file(files.path("source/" + hidden)), test::counting_bytes(9));
}

TEST_F(convert_fallback, an_interrupt_removes_the_hidden_file) {
  const std::string huge = files.write(
      "huge.vhd", vhd_builder::dynamic(std::uint64_t{1} << 40).every_block_at(0).image());
  run_options options;
  options.while_running = [&](pid_t tool) {
    wait_for_hidden_name(tool);
    ::kill(tool, SIGTERM);
  };
  const tool_result result = run_tool({"convert", huge, output}, options);
  EXPECT_EQ(result.exit_code, 130);
  EXPECT_EQ(result.err, "zel-vhd: interrupted; the partial output was removed\n");
  EXPECT_EQ(files.names("source"), names{});
}

}  // namespace
}  // namespace tool_test
