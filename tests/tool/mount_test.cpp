// zel-vhd mount: the real FUSE mount, started and unmounted by each test, read by the
// programs that people use on such files (cat, debugfs, the kernel's loop driver).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <tuple>

#include "faulty_file.hpp"
#include "nbdkit_server.hpp"
#include "partitioned_disk.hpp"
#include "program_path.hpp"
#include "scratch_dir.hpp"
#include "syslog_listener.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"
#include "web_server.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::mib;

// Used as the user ID and as the group ID alike.
constexpr uid_t nobody = 65534;

// Why this machine cannot mount FUSE file systems, or "" when it can.
std::string fuse_unavailable() {
  // F_OK asks just whether the device exists; whether a given user may open it is a separate
  // question, which works_for_a_user_who_is_not_root handles.
  if (::access("/dev/fuse", F_OK) != 0) return "no /dev/fuse on this machine";
  if (std::system("command -v fusermount3 >/dev/null") != 0) return "fusermount3 is missing";
  return "";
}

// mountinfo writes a space, tab, newline and backslash in a path as \ and three octal
// digits.
std::string unescaped(const std::string& field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    const std::string digits = field[at] == '\\' ? field.substr(at + 1, 3) : "";
    if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
      text += static_cast<char>(std::stoi(digits, nullptr, 8));
      at += 3;
    } else {
      text += field[at];
    }
  }
  return text;
}

// `directory` as the mount table names it: absolute, its parent's symbolic links
// resolved, but not itself examined: a FUSE mount of another user answers no one else,
// not even root.
std::string as_listed(const std::string& directory) {
  std::filesystem::path path = std::filesystem::absolute(directory).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  std::error_code failed;
  const std::filesystem::path parent = std::filesystem::canonical(path.parent_path(), failed);
  return failed ? path.string() : (parent / path.filename()).string();
}

// The types of the file systems mounted at `directory`, the topmost last.
std::vector<std::string> mount_types(const std::string& directory) {
  const std::string wanted = as_listed(directory);
  std::ifstream table("/proc/self/mountinfo");
  std::vector<std::string> types;
  std::string line;
  while (std::getline(table, line)) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word, type;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> word && word != "-") {
    }
    fields >> type;
    if (unescaped(point) == wanted) types.push_back(type);
  }
  return types;
}

bool is_mounted(const std::string& directory) { return !mount_types(directory).empty(); }

// The exit code of `command` run by the shell, or -1 when it did not exit: not the wait
// status that std::system() answers, which an exit code of 1 makes 256.
int shell_exit_code(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether process `id` runs (a zombie does not).
bool running(pid_t id) {
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

// The processes whose command line, word by word, `wanted` answers true of.
std::vector<pid_t> processes_where(
    const std::function<bool(pid_t, const std::vector<std::string>&)>& wanted) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const bytes line = read_file(entry.path().string() + "/cmdline");
    std::vector<std::string> words;
    std::istringstream text(std::string(line.begin(), line.end()));
    for (std::string word; std::getline(text, word, '\0');) words.push_back(word);
    if (wanted(std::stoi(name), words)) found.push_back(std::stoi(name));
  }
  return found;
}

// The processes whose command line is `words`, exactly.
std::vector<pid_t> processes_running(const std::vector<std::string>& words) {
  return processes_where(
      [&words](pid_t, const std::vector<std::string>& command) { return command == words; });
}

// Runs `undo` when it goes out of scope: clean-up that a failed assertion must not skip.
class on_exit {
 public:
  explicit on_exit(std::function<void()> action) : undo(std::move(action)) {}
  ~on_exit() { undo(); }
  on_exit(const on_exit&) = delete;
  on_exit& operator=(const on_exit&) = delete;

 private:
  std::function<void()> undo;
};

// Runs `body` in a child process as the user "nobody"; answers its exit code.
int as_nobody(const std::function<int()>& body) {
  // The child has a copy of this process's memory: the body can read what it captured, but what it
  // changes there is lost, and its exit code is the one result that comes back. Both ways out of
  // the child use _exit, so it does not run the parent's exit handlers or delete its scratch
  // directories.
  const pid_t child = ::fork();
  if (child == 0) {
    // The user ID goes last because dropping the groups needs the rights that setuid gives away. A
    // caller who is not root gets 126.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      ::_exit(126);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal answers -1, which no exit code can be.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to 20 seconds for `done`.
bool wait_for(const std::function<bool()>& done) {
  // The steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tried before the clock is looked at, so one that already holds costs no wait,
  // and it is tried at least once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The servers of zel-vhd mounts at `point`: the tool's processes whose command line is
// a mount that names `point` last, as the test gave it.
std::vector<pid_t> servers_of(const std::string& point) {
  return processes_where([&point](pid_t process, const std::vector<std::string>& words) {
    return words.size() >= 3 && std::filesystem::path(words[0]).filename() == "zel-vhd" &&
           std::find(words.begin() + 1, words.end(), "mount") != words.end() &&
           words.back() == point && running(process);
  });
}

// Ends `server` by its PID: SIGTERM, then SIGKILL if it goes on.
void end_server(pid_t server) {
  if (!running(server) || ::kill(server, SIGTERM) != 0) return;
  if (!wait_for([&] { return !running(server); })) ::kill(server, SIGKILL);
}

// Removes a mount that a test leaves at `point`, whose servers are `servers`: unmounts
// it, lazily when that fails (a file open in it keeps it busy), and then ends the
// servers, which a lazy unmount leaves serving the files still open. Root unmounts
// lazily with umount -l, which reaches any user's mount; others with fusermount3 -u -z.
void remove_mount(const std::string& point, const std::vector<pid_t>& servers) {
  if (is_mounted(point) &&
      shell_exit_code("fusermount3 -u " + shell_quoted(point) + " 2>/dev/null") != 0) {
    shell_exit_code((::geteuid() == 0 ? "umount -l " : "fusermount3 -u -z ") + shell_quoted(point) +
                    " 2>/dev/null");
  }
  for (const pid_t server : servers) end_server(server);
}

// The same when the test did not note the servers: those serving `point` now.
void remove_mount(const std::string& point) {
  if (is_mounted(point)) remove_mount(point, servers_of(point));
}

// The range must lie within the bytes; start + length is not checked here.
bytes byte_range(const bytes& all, std::uint64_t start, std::uint64_t length) {
  return bytes(all.begin() + static_cast<std::ptrdiff_t>(start),
               all.begin() + static_cast<std::ptrdiff_t>(start + length));
}

// One zel-vhd mount in the background, unmounted with the object.
class mounted {
 public:
  // The tool starts in `start_in` when it is not empty.
  mounted(const std::vector<std::string>& images, std::string directory, bool by_nobody = false,
          const std::string& start_in = "")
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
    options.directory = start_in;
    result = run_tool(arguments, options);
    if (result.exit_code == 0) servers = servers_of(point);
  }
  // Unmounts as the user who mounted; fails the test when that fails or the mount
  // outlives it, and then removes the mount (lazily) and ends its server, so that no
  // other test meets them.
  ~mounted() {
    if (result.exit_code == 0) {
      const std::string command = "fusermount3 -u " + shell_quoted(point);
      const int code = by_nobody ? as_nobody([&] { return shell_exit_code(command); })
                                 : shell_exit_code(command);
      EXPECT_EQ(code, 0) << command;
    }
    const auto deadline = std::chrono::steady_clock::now() + unmount_patience;
    while (is_mounted(point) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (is_mounted(point)) {
      ADD_FAILURE() << point << " is still mounted; unmounting it lazily and ending its server";
      remove_mount(point, servers);
    }
  }
  mounted(const mounted&) = delete;
  mounted& operator=(const mounted&) = delete;

  std::string file(const std::string& name) const { return point + "/" + name; }

  tool_result result;
  const std::string point;
  // The server in the background, once mounted.
  std::vector<pid_t> servers;
  // How long the destructor waits for the mount to go.
  std::chrono::milliseconds unmount_patience = std::chrono::seconds(20);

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
    delete web;
    delete web_files;
    delete mbr;
    delete gpt;
    delete images;
    delete files;
  }
  void SetUp() override {
    const std::string reason = fuse_unavailable();
    if (!reason.empty()) GTEST_SKIP() << "no FUSE mount possible: " << reason;
  }

  // `names` with each "{web}/NAME" made the URL of the file NAME of the suite's scratch
  // directory, served by lighttpd, which starts on the first such name.
  static std::vector<std::string> with_urls(std::vector<std::string> names) {
    const std::string marker = "{web}/";
    for (std::string& name : names) {
      if (name.rfind(marker, 0) != 0) continue;
      if (web == nullptr) {
        web_files = new scratch_dir;
        web = new nbd_test::web_server(*web_files, files->directory());
      }
      name = web->url(name.substr(marker.size()));
    }
    return names;
  }

  static scratch_dir* files;
  static partitioned_images* images;
  static bytes* mbr;
  static bytes* gpt;
  static scratch_dir* web_files;  // lighttpd's configuration and logs
  static nbd_test::web_server* web;
};

scratch_dir* mount_test::web_files = nullptr;
nbd_test::web_server* mount_test::web = nullptr;
scratch_dir* mount_test::files = nullptr;
partitioned_images* mount_test::images = nullptr;
bytes* mount_test::mbr = nullptr;
bytes* mount_test::gpt = nullptr;

TEST_F(mount_test, shows_a_file_per_disk_and_per_partition_with_their_bytes) {
  // The first image becomes disk1 and the second disk2. The object unmounts when the test ends,
  // also when an ASSERT leaves it early.
  const mounted mount({images->mbr_vhd, images->gpt_vhd}, files->path("mnt"));
  ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;
  EXPECT_EQ(mount.result.err, "");
  // Ready once the command has returned.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(mount.point)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory lists its entries in no fixed order.
  std::sort(names.begin(), names.end());
  // The numbers are those of the partition table and are not closed up: there is no disk1p2, yet
  // disk1p3 keeps its number. Logical partitions of an MBR disk count from 5.
  EXPECT_EQ(names, (std::vector<std::string>{"disk1", "disk1p1", "disk1p3", "disk1p4", "disk1p5",
                                             "disk1p6", "disk2", "disk2p1", "disk2p2", "disk2p3"}));

  // The start and length say where the file's bytes lie in the raw disk: disk1p5 must equal bytes
  // 18 MiB to 30 MiB of the MBR disk.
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
    // Compares the type and the permissions in one go: a regular file that anyone may read and
    // nobody may write.
    EXPECT_EQ(status.st_mode, S_IFREG | 0444);
    EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), file.length);
    EXPECT_TRUE(read_file(mount.file(file.name)) ==
                byte_range(*file.disk, file.start, file.length));
  }
}

TEST_F(mount_test, a_disk_read_by_8_readers_at_once_equals_qemu_imgs_raw_output) {
  const std::string raw = files->path("qemu.raw");
  // qemu-img calls the VHD format vpc. Its output is a reference made by a program that shares no
  // code with the tool.
  shell("qemu-img convert -f vpc -O raw " + shell_quoted(images->mbr_vhd) + " " +
        shell_quoted(raw));
  const bytes expected = read_file(raw);
  // 64 MiB is 256 pieces of 256 KiB, 32 for each reader, without a rest; the readers below count a
  // short piece as wrong and rely on this.
  ASSERT_EQ(expected.size(), 64 * mib);
  const mounted mount({images->mbr_vhd}, files->path("mnt"));
  ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;

  // Each reader takes every 8th piece, so that all 8 are in the disk at once.
  constexpr std::size_t readers = 8;
  constexpr std::size_t piece = 256 * 1024;
  // The threads only count their failures, and the test judges the sum after they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (std::size_t reader = 0; reader < readers; ++reader) {
    // The reader's number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, reader] {
      // Should this fail, the reads on -1 fail too and are counted as wrong.
      const int fd = ::open(mount.file("disk1").c_str(), O_RDONLY);
      std::vector<std::uint8_t> buffer(piece);
      // Reader 3 starts at 768 KiB and steps by 2 MiB, so the readers share no piece and together
      // cover the disk.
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
      EXPECT_EQ(shell(shell_quoted(test_support::program("debugfs")) + " -R " +
                      shell_quoted("cat /" + path) + " " + shell_quoted(mount.file(partition))),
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
  // The order of redirections matters: the command already ends in 2>&1, so errors go to the
  // test's output, and only then is standard output thrown away. The reason for a skip thus stays
  // visible.
  if (std::system((command + " >/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no loop mount on this machine: " << command;
  }
  for (const auto& [path, contents] : partitioned_images::ext4_files()) {
    const bytes found = read_file(target + "/" + path);
    EXPECT_EQ(std::string(found.begin(), found.end()), contents) << path;
  }
  // This has to come before the FUSE mount is taken down at the end of the test: the loop device
  // holds disk1p5 open, and the unmount would find the file system busy.
  EXPECT_EQ(std::system(("umount " + shell_quoted(target)).c_str()), 0);
}

TEST_F(mount_test, refuses_every_change_with_erofs) {
  const mounted mount({images->mbr_vhd}, files->path("mnt"));
  ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;
  const std::string disk = mount.file("disk1");
  const std::string fresh = mount.file("new");
  // The calls are kept as functions so that each runs inside the loop, right after errno is
  // cleared.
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
    // A call that succeeds leaves errno as it was, so a value from the previous attempt could
    // otherwise pass for this one's.
    errno = 0;
    EXPECT_EQ(c.attempt(), -1) << c.name;
    // The error must name the read-only file system even where another would be plausible, such as
    // for a missing file or for permissions.
    EXPECT_EQ(errno, EROFS) << c.name << ": " << std::strerror(errno);
  }
  // The disk is still there under its name with its full length, so truncate, unlink and rename
  // did nothing behind their errors.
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
  // Root cannot examine this mount, but sees it in the mount table.
  EXPECT_TRUE(is_mounted(mount.point));
  const bytes expected = byte_range(*mbr, 18 * mib, 12 * mib);
  const std::string file = mount.file("disk1p5");
  EXPECT_EQ(as_nobody([&] { return read_file(file) == expected ? 0 : 1; }), 0);
  const std::string debugfs = shell_quoted(test_support::program("debugfs")) +
                              " -R 'cat /hello.txt' " + shell_quoted(file) + " 2>/dev/null";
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
  // The bad range starts at 13 MiB of the image. Partition 2 starts at 9 MiB, so it is at 4 MiB
  // within disk1p2. The faulty file is declared before the mount and therefore outlives it.
  const test_support::faulty_file faulty(images->gpt_vhd, files->path("faulty"), "gpt.vhd", bad,
                                         64 * 1024);
  const mounted mount({faulty.path()}, files->path("mnt"));
  ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;

  const int fd = ::open(mount.file("disk1p2").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // As long as the bad range, so that the first read asks for exactly the bytes that fail.
  std::vector<std::uint8_t> buffer(64 * 1024);
  errno = 0;
  EXPECT_EQ(::pread(fd, buffer.data(), buffer.size(), 4 * mib), -1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  // The same file before and after the bad bytes, then another file whole.
  for (const std::uint64_t at : {0u, 4 * mib + 64 * 1024, 8 * mib}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(buffer.size()));
    // A position in the partition file is 9 MiB further on in the disk.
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
  remove_mount(point);
}

// The parameter is the number of the signal that ends the tool.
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
  remove_mount(point);
}

std::string signal_name(int signal) {
  return signal == SIGINT ? "sigint" : signal == SIGTERM ? "sigterm" : "sighup";
}

INSTANTIATE_TEST_SUITE_P(signals, foreground_test, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return signal_name(info.param); });

// The name does double duty: it names the test and is the key to the arguments in the test's map,
// so a new case needs an entry in both places.
struct failure_case {
  const char* name;
  int exit_code;
  std::string message;  // part of standard error
};

// GoogleTest finds this by the type's namespace and would otherwise print the raw bytes of the
// struct.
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
      {"url_not_found", {images->mbr_vhd, "{web}/missing.vhd", point}},
      {"url_not_a_vhd", {"{web}/notes.txt", point}},
      {"url_unreachable",
       {"http://127.0.0.1:" + std::to_string(nbd_test::free_port()) + "/mbr.vhd", point}},
      {"url_and_mount_point_a_file", {"{web}/mbr.vhd", notes}},
  };
  std::vector<std::string> command{"mount"};
  const std::vector<std::string> rest = with_urls(arguments.at(GetParam().name));
  command.insert(command.end(), rest.begin(), rest.end());
  const tool_result result = run_tool(command);
  EXPECT_EQ(result.exit_code, GetParam().exit_code);
  EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
  EXPECT_FALSE(is_mounted(point));
  EXPECT_EQ(servers_of(point), std::vector<pid_t>{}) << "a server left running";
  remove_mount(point);
}

const failure_case failures[] = {
    {"image_missing", 2, "missing.vhd"},
    {"no_image_accepted", 1, "no VHD image found"},
    {"mount_point_missing", 2, "cannot use the mount point"},
    {"mount_point_a_file", 2, "is not a directory"},
    {"no_mount_point", 2, "MOUNTPOINT is missing"},
    {"url_not_found", 2, "/missing.vhd': the server answered 404 Not Found"},
    {"url_not_a_vhd", 1, "no VHD image found"},
    {"url_unreachable", 2, "/mbr.vhd': Failed to connect to 127.0.0.1"},
    {"url_and_mount_point_a_file", 2, "is not a directory"},
};

// GoogleTest allows letters, digits and underscores in these names, so the names of the cases must
// keep to them and differ from each other.
INSTANTIATE_TEST_SUITE_P(inputs, mount_failure_test, ::testing::ValuesIn(failures),
                         [](const auto& info) { return std::string(info.param.name); });

struct served_case {
  const char* name;
  std::vector<std::string> images;  // named from the suite's scratch directory
  std::vector<std::string> disks;   // the local image of each disk, in order
};

void PrintTo(const served_case& c, std::ostream* out) { *out << c.name; }

class served_images_test : public mount_test, public ::testing::WithParamInterface<served_case> {};

// Images named by URL, by relative path, or both, mounted in the background: each disk
// file holds qemu-img's raw conversion of its image, and fusermount3 -u ends the server.
TEST_P(served_images_test, in_the_background_as_qemu_img_converts_them) {
  std::vector<pid_t> servers;
  {
    const mounted mount(with_urls(GetParam().images), files->path("served-mnt"), false,
                        files->directory());
    ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;
    EXPECT_EQ(mount.result.err, "");
    servers = mount.servers;
    ASSERT_EQ(servers.size(), 1u) << "the server in the background";
    for (std::size_t disk = 0; disk < GetParam().disks.size(); ++disk) {
      const std::string name = "disk" + std::to_string(disk + 1);
      SCOPED_TRACE(name);
      const bytes expected = nbd_test::qemu_raw(*files, files->path(GetParam().disks[disk]));
      ASSERT_FALSE(expected.empty());
      EXPECT_TRUE(read_file(mount.file(name)) == expected);
    }
  }  // unmounted with fusermount3 -u
  for (const pid_t server : servers) {
    EXPECT_TRUE(wait_for([&] { return !running(server); })) << "the server goes on";
  }
}

const served_case served[] = {
    {"url", {"{web}/mbr.vhd"}, {"mbr.vhd"}},
    {"url_then_file", {"{web}/gpt.vhd", "mbr.vhd"}, {"gpt.vhd", "mbr.vhd"}},
    {"file_then_url", {"mbr.vhd", "{web}/gpt.vhd"}, {"mbr.vhd", "gpt.vhd"}},
    {"file", {"gpt.vhd"}, {"gpt.vhd"}},
};

INSTANTIATE_TEST_SUITE_P(images, served_images_test, ::testing::ValuesIn(served),
                         [](const auto& info) { return std::string(info.param.name); });

// A Ctrl-C while the command waits reaches its server too, which is still in the
// terminal's process group. The command runs as a shell runs a job, in a process group
// of its own, which gets the SIGINT while the server waits on a web server that takes
// the connection and never answers.
TEST_F(mount_test, ctrl_c_while_a_url_is_opened_ends_the_command_and_its_server) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  const on_exit close_it([&] { ::close(silent); });
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/a.vhd";
  const std::string point = files->path("interrupted-mnt");
  std::filesystem::create_directories(point);
  std::vector<std::string> command{ZEL_VHD_TOOL, "mount", url, point};
  const std::vector<char*> argv = pointers(command);
  const pid_t tool = ::fork();
  ASSERT_GE(tool, 0);
  if (tool == 0) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::unsetenv("ZEL_VHD_MODULE");
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(tool, tool);  // as a shell does, whichever of the two runs first
  const on_exit end_them([&] {
    for (const pid_t left : processes_running(command)) end_server(left);
    remove_mount(point);
  });
  // The listening socket reads as ready once a connection waits to be accepted.
  pollfd waiting{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 20000), 1) << "the server never connected";
  ::kill(-tool, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_TRUE(wait_for([&] { return processes_running(command).empty(); })) << "the server goes on";
  EXPECT_FALSE(is_mounted(point));
}

// A mount that outlives its test fails that test, also when the user nobody made it:
// here a process of that user keeps a file open, so that fusermount3 -u fails.
TEST_F(mount_test, a_mount_that_outlives_its_test_fails_the_test) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount as the user nobody";
  int hold[2], opened[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(opened, O_CLOEXEC), 0);
  ::testing::TestPartResultArray failures;
  std::vector<pid_t> servers;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    mounted mount({images->mbr_vhd}, files->path("busy-mnt"), true);
    mount.unmount_patience = std::chrono::milliseconds(500);
    ASSERT_EQ(mount.result.exit_code, 0) << mount.result.err;
    servers = mount.servers;
    const std::string file = mount.file("disk1");
    const pid_t holder = ::fork();
    if (holder == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
        ::_exit(126);
      }
      const int fd = ::open(file.c_str(), O_RDONLY);
      const char word = fd >= 0 ? 'y' : 'n';
      if (::write(opened[1], &word, 1) != 1) ::_exit(1);
      char ignored = 0;
      ::close(hold[1]);
      ::_exit(::read(hold[0], &ignored, 1) < 0 ? 1 : 0);  // until the test closes the pipe
    }
    ::close(opened[1]);
    char word = 0;
    ASSERT_EQ(::read(opened[0], &word, 1), 1);
    ASSERT_EQ(word, 'y') << "nobody could not open " << file;
  }  // the mount's destructor: fusermount3 -u fails while the file is open
  // Its server is ended, though the file is still open, which would keep it serving.
  const bool server_ended = servers.size() == 1 && !running(servers.front());
  ::close(hold[1]);
  ::close(opened[0]);
  ::close(hold[0]);
  while (::wait(nullptr) > 0) {
  }
  std::vector<std::string> messages;
  for (int index = 0; index < failures.size(); ++index) {
    messages.push_back(failures.GetTestPartResult(index).message());
  }
  ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
  EXPECT_NE(messages[0].find("fusermount3 -u"), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find("is still mounted"), std::string::npos) << messages[1];
  // The destructor removed it all the same.
  EXPECT_TRUE(wait_for([&] { return !is_mounted(files->path("busy-mnt")); }));
  EXPECT_TRUE(server_ended) << "the servers found: " << ::testing::PrintToString(servers);
}

// With a relative mount point, a signal unmounts this mount, even though the server
// has changed directory to "/": not the directory of the same name there, which holds
// a tmpfs here.
class relative_mount_point_test : public mount_test,
                                  public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(relative_mount_point_test, a_signal_unmounts_this_mount_only) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the tmpfs needs root";
  const auto [background, signal] = GetParam();
  const scratch_dir elsewhere;
  const std::string twin = elsewhere.path("x");
  const std::string relative = twin.substr(1);  // the same name, from "/"
  const scratch_dir start;                      // where the tool starts
  const std::string point = start.path(relative);
  std::filesystem::create_directories(point);
  std::filesystem::create_directories(twin);
  ASSERT_EQ(shell_exit_code("mount -t tmpfs zel-vhd-test " + shell_quoted(twin)), 0);
  const on_exit unmount([&] {
    if (is_mounted(point)) shell_exit_code("umount -l " + shell_quoted(point));
    while (is_mounted(twin) && shell_exit_code("umount " + shell_quoted(twin)) == 0) {
    }
  });
  const std::string marker = twin + "/marker";
  { std::ofstream(marker) << "the tmpfs"; }

  std::vector<std::string> command{"mount", images->mbr_vhd, relative};
  if (!background) command.insert(command.begin() + 1, "--foreground");
  const bytes expected = byte_range(*mbr, 18 * mib, 12 * mib);
  bool served = false;
  run_options options;
  options.directory = start.directory();
  if (!background) {
    options.while_running = [&](pid_t tool) {
      served =
          wait_for([&] { return is_mounted(point); }) && read_file(point + "/disk1p5") == expected;
      ::kill(tool, signal);
    };
  }
  const tool_result result = run_tool(command, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  if (background) {
    served = is_mounted(point) && read_file(point + "/disk1p5") == expected;
    command.insert(command.begin(), ZEL_VHD_TOOL);
    const std::vector<pid_t> servers = processes_running(command);
    ASSERT_EQ(servers.size(), 1u) << "the server in the background";
    ASSERT_EQ(::kill(servers.front(), signal), 0);
    EXPECT_TRUE(wait_for([&] { return !running(servers.front()); })) << "the server goes on";
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(wait_for([&] { return !is_mounted(point); })) << point << " is still mounted";
  EXPECT_EQ(mount_types(twin), std::vector<std::string>{"tmpfs"}) << twin;
  const bytes still = read_file(marker);
  EXPECT_EQ(std::string(still.begin(), still.end()), "the tmpfs");
}

INSTANTIATE_TEST_SUITE_P(servers, relative_mount_point_test,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(SIGTERM, SIGINT, SIGHUP)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "background_"
                                                                      : "foreground_") +
                                  signal_name(std::get<1>(info.param));
                         });

// In the background, a failed read is told to the system log, as daemons tell theirs;
// with --foreground, on standard error. The tool runs in a mount namespace of its own
// where /dev/log is the test's socket (the files of /dev it needs are bound there).
class read_failure_log_test : public mount_test, public ::testing::WithParamInterface<bool> {};

TEST_P(read_failure_log_test, goes_to_the_system_log_in_the_background_else_standard_error) {
  const bool background = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  if (shell_exit_code("unshare --mount true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (unshare --mount fails)";
  }
  if (const std::string reason = test_support::faulty_file_unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  // As in a_failed_read_answers_eio...: 64 KiB, 4 MiB into partition 2, cannot be read.
  const test_support::faulty_file faulty(images->gpt_vhd, files->path("faulty"), "gpt.vhd",
                                         13 * mib, 64 * 1024);
  const scratch_dir place;
  syslog_listener log(place.path("log"));
  const std::string point = place.path("mnt");
  std::filesystem::create_directories(point);
  const std::string script = R"(set -eu
place=$1 tool=$2 image=$3 point=$4 mode=$5
mkdir "$place/dev"
for node in null zero full random urandom fuse; do
  : >"$place/dev/$node"
  mount --bind "/dev/$node" "$place/dev/$node"
done
ln -s "$place/log" "$place/dev/log"
mount --rbind "$place/dev" /dev
trap 'fusermount3 -u "$point" 2>/dev/null || true' EXIT
if [ "$mode" = background ]; then
  "$tool" mount "$image" "$point"
else
  "$tool" mount --foreground "$image" "$point" &
  server=$!
  tries=0
  until grep -q " $point " /proc/self/mountinfo; do
    tries=$((tries + 1)); [ $tries -lt 400 ]; sleep 0.05
  done
fi
if dd if="$point/disk1p2" of=/dev/null bs=65536 skip=64 count=1 2>/dev/null; then
  echo "the read worked"
fi
trap - EXIT
fusermount3 -u "$point"
if [ "$mode" != background ]; then wait "$server"; fi
)";
  const tool_result result =
      run_program("unshare", {"--mount", "--propagation", "private", "sh", "-c", script, "sh",
                              place.directory(), ZEL_VHD_TOOL, faulty.path(), point,
                              background ? "background" : "foreground"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  const std::string said = "reading disk1p2 at byte 4194304 failed: ";
  // In the background the server, which logs, may outlive the script; in the foreground
  // the tool has exited, so that what it sent is all in before a marker sent now.
  const std::vector<std::string> messages =
      background ? log.messages(std::chrono::seconds(5)) : log.messages_sent_before_now();
  if (background) {
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(messages.empty()) << "nothing reached the system log";
    for (const std::string& message : messages) {
      // <27>: facility daemon (3), level error (3).
      EXPECT_EQ(message.rfind("<27>", 0), 0u) << message;
      EXPECT_NE(message.find(" zel-vhd["), std::string::npos) << message;
      EXPECT_NE(message.find("]: " + said), std::string::npos) << message;
      EXPECT_NE(message.find(faulty.path()), std::string::npos) << message;
    }
  } else {
    EXPECT_EQ(messages, std::vector<std::string>{});
    EXPECT_NE(result.err.find("zel-vhd: " + said), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(faulty.path()), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(servers, read_failure_log_test, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "background" : "foreground");
});

// The smallest address-space limit, to within 16 MiB, under which the tool starts
// (`--version`): some tens of MiB, or in a sanitized build the many TiB that
// AddressSanitizer reserves for its shadow memory.
rlim_t address_space_to_start_the_tool() {
  rlim_t enough = rlim_t{1} << 30;
  const auto starts = [](rlim_t limit) {
    run_options options;
    options.limits = {{RLIMIT_AS, limit, limit}};
    return run_tool({"--version"}, options).exit_code == 0;
  };
  while (!starts(enough)) enough *= 2;
  rlim_t too_little = 0;
  while (enough - too_little > (rlim_t{16} << 20)) {
    const rlim_t middle = too_little + (enough - too_little) / 2;
    (starts(middle) ? enough : too_little) = middle;
  }
  return enough;
}

// A FUSE loop that cannot start is a failure, also in the background, where the command
// waits until its server serves. libfuse takes its threads' stack size from
// FUSE_THREAD_STACK; with 1 GiB of address space beyond what the tool needs to start, no
// 2 GB stack can be had, so the loop's first thread does not start.
class failed_loop_test : public mount_test, public ::testing::WithParamInterface<bool> {};

TEST_P(failed_loop_test, is_exit_code_2_with_the_reason_and_leaves_no_mount) {
  const bool background = GetParam();
  const rlim_t limit = address_space_to_start_the_tool() + (rlim_t{1} << 30);
  run_options options;
  options.environment = {"FUSE_THREAD_STACK=2000000000"};
  options.limits = {{RLIMIT_AS, limit, limit}};
  const scratch_dir place;
  const std::string point = place.path("mnt");
  std::filesystem::create_directories(point);
  std::vector<std::string> command{"mount", images->mbr_vhd, point};
  if (!background) command.insert(command.begin() + 1, "--foreground");
  const tool_result result = run_tool(command, options);
  const on_exit unmount([&] { remove_mount(point); });
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("fuse: error creating thread: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("zel-vhd: serving the mount at '" + point + "' failed\n"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(wait_for([&] { return !is_mounted(point); })) << point << " is still mounted";
}

INSTANTIATE_TEST_SUITE_P(servers, failed_loop_test, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "background" : "foreground");
});

// A second zel-vhd mount on a mount point would hide the first, which would go on
// serving unseen; it is refused, however the directory is named.
TEST_F(mount_test, a_second_mount_at_the_same_point_is_refused_with_exit_code_2) {
  const mounted first({images->mbr_vhd}, files->path("mnt"));
  ASSERT_EQ(first.result.exit_code, 0) << first.result.err;
  struct naming {
    std::string mount_point;
    std::string directory;  // where the tool starts, when not the test's own
  };
  for (const naming& again :
       {naming{first.point, ""}, naming{first.point + "/", ""},
        naming{files->path("mnt/../mnt"), ""}, naming{"mnt", files->directory()}}) {
    SCOPED_TRACE(again.mount_point);
    run_options options;
    options.directory = again.directory;
    const tool_result result = run_tool({"mount", images->gpt_vhd, again.mount_point}, options);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "zel-vhd: the mount point '" + again.mount_point +
                              "' is already a zel-vhd mount; unmount it first (fusermount3 -u)\n");
    if (result.exit_code == 0) shell_exit_code("fusermount3 -u " + shell_quoted(first.point));
  }
  EXPECT_EQ(mount_types(first.point), std::vector<std::string>{"fuse.zel-vhd"});
  EXPECT_TRUE(std::filesystem::exists(first.file("disk1p5"))) << "the first mount serves";
}

}  // namespace
}  // namespace tool_test
