// zel-vhd mount: the real FUSE mount, started and unmounted by each test, read by the
// programs that people use on such files (cat, debugfs, the kernel's loop driver).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "faulty_file.hpp"
#include "partitioned_disk.hpp"
#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::mib;

constexpr uid_t nobody = 65534;

// Why this machine cannot mount FUSE file systems, or "" when it can.
std::string fuse_unavailable() {
  if (::access("/dev/fuse", F_OK) != 0) return "no /dev/fuse on this machine";
  if (std::system("command -v fusermount3 >/dev/null") != 0) return "fusermount3 is missing";
  return "";
}

bool is_mounted(const std::string& directory) {
  std::error_code ignored;
  const std::string wanted = std::filesystem::weakly_canonical(directory, ignored).string();
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == wanted) return true;
  }
  return false;
}

// Runs `body` in a child process as the user "nobody"; answers its exit code.
int as_nobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      ::_exit(126);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to 20 seconds for `done`.
bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bytes byte_range(const bytes& all, std::uint64_t start, std::uint64_t length) {
  return bytes(all.begin() + static_cast<std::ptrdiff_t>(start),
               all.begin() + static_cast<std::ptrdiff_t>(start + length));
}

// One zel-vhd mount in the background, unmounted with the object.
class mounted {
 public:
  mounted(const std::vector<std::string>& images, std::string directory, bool by_nobody = false)
      : point(std::move(directory)), by_nobody(by_nobody) {
    std::filesystem::create_directories(point);
    if (by_nobody) {
      EXPECT_EQ(::chown(point.c_str(), nobody, nobody), 0);
    }
    std::vector<std::string> arguments{"mount"};
    arguments.insert(arguments.end(), images.begin(), images.end());
    arguments.push_back(point);
    run_options options;
    options.as_nobody = by_nobody;
    result = run_tool(arguments, options);
  }
  ~mounted() {
    if (result.exit_code != 0) return;
    const std::string command = "fusermount3 -u " + shell_quoted(point);
    const int status = by_nobody ? as_nobody([&] { return std::system(command.c_str()); })
                                 : std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    EXPECT_TRUE(wait_for([&] { return !is_mounted(point); })) << point << " is still mounted";
  }
  mounted(const mounted&) = delete;
  mounted& operator=(const mounted&) = delete;

  std::string file(const std::string& name) const { return point + "/" + name; }

  tool_result result;
  const std::string point;

 private:
  const bool by_nobody;
};

class mount_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fuse_unavailable().empty()) return;
    files = new scratch_dir;
    images = new partitioned_images(files->path(""));
    mbr = new bytes(read_file(images->mbr_raw));
    gpt = new bytes(read_file(images->gpt_raw));
  }
  static void TearDownTestSuite() {
    delete mbr;
    delete gpt;
    delete images;
    delete files;
  }
  void SetUp() override {
    const std::string reason = fuse_unavailable();
    if (!reason.empty()) GTEST_SKIP() << "no FUSE mount possible: " << reason;
  }

  static scratch_dir* files;
  static partitioned_images* images;
  static bytes* mbr;
  static bytes* gpt;
};

scratch_dir* mount_test::files = nullptr;
partitioned_images* mount_test::images = nullptr;
bytes* mount_test::mbr = nullptr;
bytes* mount_test::gpt = nullptr;

TEST_F(mount_test, shows_a_file_per_disk_and_per_partition_with_their_bytes) {
  const mounted mount({images->mbr_vhd, images->gpt_vhd}, files->path("mnt"));
  ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;
  EXPECT_EQ(mount.result.err, "");
  // Ready once the command has returned.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(mount.point)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"disk1", "disk1p1", "disk1p3", "disk1p4", "disk1p5",
                                             "disk1p6", "disk2", "disk2p1", "disk2p2", "disk2p3"}));

  struct expected_file {
    const char* name;
    const bytes* disk;
    std::uint64_t start, length;
  };
  for (const expected_file& file : {
           expected_file{"disk1p1", mbr, 1 * mib, 16 * mib},
           expected_file{"disk1p3", mbr, 49 * mib, 4 * mib},
           expected_file{"disk1p4", mbr, 53 * mib, 2 * mib},
           expected_file{"disk1p5", mbr, 18 * mib, 12 * mib},
           expected_file{"disk1p6", mbr, 31 * mib, 8 * mib},
           expected_file{"disk2", gpt, 0, 48 * mib},
           expected_file{"disk2p1", gpt, 1 * mib, 8 * mib},
           expected_file{"disk2p2", gpt, 9 * mib, 16 * mib},
       }) {
    SCOPED_TRACE(file.name);
    struct stat status {};
    ASSERT_EQ(::stat(mount.file(file.name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode, S_IFREG | 0444);
    EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), file.length);
    EXPECT_TRUE(read_file(mount.file(file.name)) ==
                byte_range(*file.disk, file.start, file.length));
  }
}

TEST_F(mount_test, a_disk_read_by_8_readers_at_once_equals_qemu_imgs_raw_output) {
  const std::string raw = files->path("qemu.raw");
  shell("qemu-img convert -f vpc -O raw " + shell_quoted(images->mbr_vhd) + " " +
        shell_quoted(raw));
  const bytes expected = read_file(raw);
  ASSERT_EQ(expected.size(), 64 * mib);
  const mounted mount({images->mbr_vhd}, files->path("mnt"));
  ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;

  // Each reader takes every 8th piece, so that all 8 are in the disk at once.
  constexpr std::size_t readers = 8;
  constexpr std::size_t piece = 256 * 1024;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (std::size_t reader = 0; reader < readers; ++reader) {
    threads.emplace_back([&, reader] {
      const int fd = ::open(mount.file("disk1").c_str(), O_RDONLY);
      std::vector<std::uint8_t> buffer(piece);
      for (std::size_t at = reader * piece; at < expected.size(); at += readers * piece) {
        const ssize_t got = ::pread(fd, buffer.data(), piece, static_cast<off_t>(at));
        if (got != static_cast<ssize_t>(piece) ||
            !std::equal(buffer.begin(), buffer.end(), expected.begin() + static_cast<long>(at))) {
          ++wrong;
        }
      }
      ::close(fd);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(mount_test, debugfs_reads_the_files_put_in_a_mounted_partition) {
  const mounted mount({images->mbr_vhd, images->gpt_vhd}, files->path("mnt"));
  ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;
  for (const char* partition : {"disk1p1", "disk1p5", "disk2p2"}) {
    for (const auto& [path, contents] : partitioned_images::ext4_files()) {
      SCOPED_TRACE(std::string(partition) + ": " + path);
      EXPECT_EQ(shell("debugfs -R " + shell_quoted("cat /" + path) + " " +
                      shell_quoted(mount.file(partition))),
                contents);
    }
  }
}

TEST_F(mount_test, the_kernel_mounts_a_partition_file_through_a_loop_device) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  const mounted mount({images->mbr_vhd}, files->path("mnt"));
  ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;
  const std::string target = files->path("ext4");
  std::filesystem::create_directories(target);
  const std::string command = "mount -o ro,loop " + shell_quoted(mount.file("disk1p5")) + " " +
                              shell_quoted(target) + " 2>&1";
  if (std::system((command + " >/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no loop mount on this machine: " << command;
  }
  for (const auto& [path, contents] : partitioned_images::ext4_files()) {
    const bytes found = read_file(target + "/" + path);
    EXPECT_EQ(std::string(found.begin(), found.end()), contents) << path;
  }
  EXPECT_EQ(std::system(("umount " + shell_quoted(target)).c_str()), 0);
}

TEST_F(mount_test, refuses_every_change_with_erofs) {
  const mounted mount({images->mbr_vhd}, files->path("mnt"));
  ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;
  const std::string disk = mount.file("disk1");
  const std::string fresh = mount.file("new");
  struct change {
    const char* name;
    std::function<int()> attempt;
  };
  for (const change& c : {
           change{"open for writing", [&] { return ::open(disk.c_str(), O_WRONLY); }},
           change{"open for reading and writing", [&] { return ::open(disk.c_str(), O_RDWR); }},
           change{"truncate", [&] { return ::truncate(disk.c_str(), 0); }},
           change{"create", [&] { return ::open(fresh.c_str(), O_CREAT | O_WRONLY, 0644); }},
           change{"mkdir", [&] { return ::mkdir(fresh.c_str(), 0755); }},
           change{"unlink", [&] { return ::unlink(disk.c_str()); }},
           change{"rename", [&] { return ::rename(disk.c_str(), fresh.c_str()); }},
           change{"chmod", [&] { return ::chmod(disk.c_str(), 0666); }},
       }) {
    errno = 0;
    EXPECT_EQ(c.attempt(), -1) << c.name;
    EXPECT_EQ(errno, EROFS) << c.name << ": " << std::strerror(errno);
  }
  EXPECT_EQ(read_file(disk).size(), 64 * mib);
}

TEST_F(mount_test, works_for_a_user_who_is_not_root) {
  if (::geteuid() != 0) GTEST_SKIP() << "already run by a user who is not root, as every test";
  const mounted mount({images->mbr_vhd}, files->path("nobody-mnt"), true);
  // Debian's /dev/fuse is open to every user; some containers keep it to root and run
  // fusermount3 without its set-user-ID power.
  if (mount.result.exit_code != 0 &&
      as_nobody([] { return ::open("/dev/fuse", O_RDWR) < 0 ? 1 : 0; }) != 0 &&
      mount.result.err.find("failed to open /dev/fuse: Permission denied") != std::string::npos) {
    GTEST_SKIP() << "users other than root cannot open /dev/fuse here, not even through "
                    "fusermount3: "
                 << mount.result.err;
  }
  ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;
  const bytes expected = byte_range(*mbr, 18 * mib, 12 * mib);
  const std::string file = mount.file("disk1p5");
  EXPECT_EQ(as_nobody([&] { return read_file(file) == expected ? 0 : 1; }), 0);
  const std::string debugfs = "debugfs -R 'cat /hello.txt' " + shell_quoted(file) + " 2>/dev/null";
  EXPECT_EQ(as_nobody([&] {
              FILE* out = ::popen(debugfs.c_str(), "r");
              char text[64] = {};
              const std::size_t got = std::fread(text, 1, sizeof text - 1, out);
              return ::pclose(out) == 0 && std::string(text, got) ==
                                               partitioned_images::ext4_files().at("hello.txt")
                         ? 0
                         : 1;
            }),
            0);
}

// A read of the image that fails (a failing disk, here nbdkit's ddrescue filter) answers
// EIO for the bytes concerned; the rest of the disk, and the mount, go on.
TEST_F(mount_test, a_failed_read_answers_eio_and_the_mount_goes_on_serving) {
  if (const std::string reason = test_support::faulty_file_unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  // The fixed image holds the disk's bytes at the same offsets: 64 KiB of partition 2,
  // 4 MiB into it, cannot be read.
  constexpr std::uint64_t bad = 9 * mib + 4 * mib;
  const test_support::faulty_file faulty(images->gpt_vhd, files->path("faulty"), "gpt.vhd", bad,
                                         64 * 1024);
  const mounted mount({faulty.path()}, files->path("mnt"));
  ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;

  const int fd = ::open(mount.file("disk1p2").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> buffer(64 * 1024);
  errno = 0;
  EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), 4 * mib), -1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  // The same file before and after the bad bytes, then another file whole.
  for (const std::uint64_t at : {0u, 4 * mib + 64 * 1024, 8 * mib}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(buffer.size()));
    EXPECT_TRUE(buffer == byte_range(*gpt, 9 * mib + at, buffer.size()));
  }
  ::close(fd);
  EXPECT_TRUE(read_file(mount.file("disk1p1")) == byte_range(*gpt, 1 * mib, 8 * mib));
  EXPECT_TRUE(is_mounted(mount.point));
}

TEST_F(mount_test, an_image_that_cannot_be_read_among_others_ends_with_exit_code_3) {
  if (const std::string reason = test_support::faulty_file_unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  // The footer, which the module reads first, lies in the last 512 bytes.
  const std::uint64_t size = std::filesystem::file_size(images->gpt_vhd);
  const test_support::faulty_file faulty(images->gpt_vhd, files->path("faulty"), "gpt.vhd",
                                         size - 4096, 4096);
  const std::string point = files->path("never-mnt");
  std::filesystem::create_directories(point);
  // Left out, the unreadable image would shift the numbers of the disks after it.
  const tool_result result = run_tool({"mount", images->mbr_vhd, faulty.path(), point});
  EXPECT_EQ(result.exit_code, 3) << result.err;
  EXPECT_NE(result.err.find(faulty.path()), std::string::npos) << result.err;
  EXPECT_FALSE(is_mounted(point));
  if (is_mounted(point)) std::system(("fusermount3 -u " + shell_quoted(point)).c_str());
}

class foreground_test : public mount_test, public ::testing::WithParamInterface<int> {};

TEST_P(foreground_test, serves_until_the_signal_then_unmounts_and_exits_0) {
  const std::string point = files->path("fg-mnt");
  std::filesystem::create_directories(point);
  bool served = false;
  run_options options;
  options.while_running = [&](pid_t tool) {
    served = wait_for([&] { return is_mounted(point); }) &&
             read_file(point + "/disk1p5") == byte_range(*mbr, 18 * mib, 12 * mib);
    ::kill(tool, GetParam());
  };
  const tool_result result = run_tool({"mount", "--foreground", images->mbr_vhd, point}, options);
  EXPECT_TRUE(served);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_FALSE(is_mounted(point));
  if (is_mounted(point)) std::system(("fusermount3 -u " + shell_quoted(point)).c_str());
}

INSTANTIATE_TEST_SUITE_P(signals, foreground_test, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "sigint" : "sigterm";
                         });

struct failure_case {
  const char* name;
  int exit_code;
  std::string message;  // part of standard error
};

void PrintTo(const failure_case& c, std::ostream* out) { *out << c.name; }

class mount_failure_test : public mount_test, public ::testing::WithParamInterface<failure_case> {};

// Each ends before anything is mounted, with the tool's usual exit code.
TEST_P(mount_failure_test, ends_before_mounting) {
  const std::string point = files->path("never-mnt");
  std::filesystem::create_directories(point);
  const std::string notes = files->write("notes.txt", test::counting_bytes(4096));
  const std::map<std::string, std::vector<std::string>> arguments{
      {"image_missing", {files->path("missing.vhd"), point}},
      {"no_image_accepted", {notes, point}},
      {"mount_point_missing", {images->mbr_vhd, files->path("missing-dir")}},
      {"mount_point_a_file", {images->mbr_vhd, notes}},
      {"no_mount_point", {images->mbr_vhd}},
  };
  std::vector<std::string> command{"mount"};
  const std::vector<std::string>& rest = arguments.at(GetParam().name);
  command.insert(command.end(), rest.begin(), rest.end());
  const tool_result result = run_tool(command);
  EXPECT_EQ(result.exit_code, GetParam().exit_code);
  EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
  EXPECT_FALSE(is_mounted(point));
  if (is_mounted(point)) std::system(("fusermount3 -u " + shell_quoted(point)).c_str());
}

const failure_case failures[] = {
    {"image_missing", 2, "missing.vhd"},
    {"no_image_accepted", 1, "no VHD image found"},
    {"mount_point_missing", 2, "cannot use the mount point"},
    {"mount_point_a_file", 2, "is not a directory"},
    {"no_mount_point", 2, "MOUNTPOINT is missing"},
};

INSTANTIATE_TEST_SUITE_P(inputs, mount_failure_test, ::testing::ValuesIn(failures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tool_test
