// Where convert writes: a file that has no name until it is complete, so that nothing
// can take its place and nothing stays behind however the tool ends; --force keeping
// the permissions and owner of the file it replaces; symbolic links; names up to the
// longest a file system takes; outputs that cannot be used, refused before any copying;
// the file size limit (ulimit -f) and the limit of open files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::mib;
using test::vhd_builder;

using names = std::vector<std::string>;

// Disks whose every block is read (every_block_at()), so that their conversions take
// long enough to be watched: 1 TiB takes minutes, 64 GiB seconds.
const bytes& huge_image() {
  static const bytes image = vhd_builder::dynamic(std::uint64_t{1} << 40).every_block_at(0).image();
  return image;
}
const bytes& large_image() {
  static const bytes image =
      vhd_builder::dynamic(std::uint64_t{64} << 30).every_block_at(0).image();
  return image;
}

// A stopped process stays as it is while the test looks; SIGCONT lets it go on.
void stop(pid_t tool) { ::kill(tool, SIGSTOP); }

struct signal_case {
  const char* name;
  int number;
  bool handled;  // the tool stops cleanly (exit 130); otherwise the signal ends it
};

// Names the case in test listings.
void PrintTo(const signal_case& c, std::ostream* out) { *out << c.name; }

// SIGINT is convert_test's interrupt test.
const signal_case signal_cases[] = {
    {"SIGTERM", SIGTERM, true},  {"SIGHUP", SIGHUP, true},    {"SIGQUIT", SIGQUIT, false},
    {"SIGUSR1", SIGUSR1, false}, {"SIGALRM", SIGALRM, false}, {"SIGKILL", SIGKILL, false},
};

class convert_signal_test : public ::testing::TestWithParam<signal_case> {};

// While the copy runs, the output has no name in its directory, visible or hidden: no
// other program can replace it, and whatever ends the tool, nothing stays behind.
TEST_P(convert_signal_test, the_output_has_no_name_while_copying_and_nothing_stays) {
  const signal_case& signal = GetParam();
  const scratch_dir files;
  const std::string input = files.write("huge.vhd", huge_image());
  names while_copying;
  run_options options;
  options.limits = {{RLIMIT_CORE, 0, 0}};  // SIGQUIT dumps no core
  options.while_running = [&](pid_t tool) {
    EXPECT_TRUE(wait_for_unnamed_file(tool, files.directory()));
    stop(tool);
    while_copying = files.names();
    ::kill(tool, signal.number);
    ::kill(tool, SIGCONT);
  };
  const tool_result result = run_tool({"convert", input, files.path("out.raw")}, options);
  EXPECT_EQ(while_copying, names{"huge.vhd"});
  if (signal.handled) {
    EXPECT_EQ(result.exit_code, 130);
    EXPECT_EQ(result.err, "zel-vhd: interrupted; the partial output was removed\n");
  } else {
    EXPECT_EQ(result.signal, signal.number) << result.err;
  }
  EXPECT_EQ(files.names(), names{"huge.vhd"});
}

INSTANTIATE_TEST_SUITE_P(signals, convert_signal_test, ::testing::ValuesIn(signal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program's file made at OUTPUT during the copy is refused without --force and
// left as it is; with --force the conversion replaces it.
TEST(convert_output, a_file_made_at_the_output_while_copying_is_kept_unless_forced) {
  const scratch_dir files;
  const std::string input = files.write("large.vhd", large_image());
  const std::string output = files.path("out.raw");
  run_options options;
  options.while_running = [&](pid_t tool) {
    EXPECT_TRUE(wait_for_unnamed_file(tool, files.directory()));
    stop(tool);
    files.write("out.raw", test::counting_bytes(9));
    ::kill(tool, SIGCONT);
  };

  const tool_result refused = run_tool({"convert", input, output}, options);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "zel-vhd: '" + output +
                             "' appeared while it was written; add --force to replace it; the "
                             "partial output was removed\n");
  EXPECT_EQ(read_file(output), test::counting_bytes(9));
  ::unlink(output.c_str());

  const tool_result forced = run_tool({"convert", "--force", input, output}, options);
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  struct stat status {};
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, off_t{64} << 30);
  EXPECT_EQ(files.names(), (names{"large.vhd", "out.raw"}));
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

struct kept_case {
  const char* name;
  mode_t mode;
  bool owned_by_nobody;  // the file belongs to nobody:nogroup (made so as root only)
  bool as_nobody;        // the tool runs as nobody (as root only)
};

void PrintTo(const kept_case& c, std::ostream* out) { *out << c.name; }

constexpr uid_t nobody = 65534;

const kept_case kept_cases[] = {
    {"private_file", 0600, false, false},
    {"group_readable_file", 0640, false, false},
    {"read_only_file", 0444, false, false},
    {"private_file_of_another_user", 0600, true, false},
    {"private_file_of_the_user_running_it", 0600, true, true},
};

class convert_force_test : public ::testing::TestWithParam<kept_case> {};

// The file that --force replaces lends its permissions and owner to the new one.
TEST_P(convert_force_test, keeps_the_permissions_and_owner_of_the_file_replaced) {
  const kept_case& kept = GetParam();
  const bool root = ::geteuid() == 0;
  if ((kept.owned_by_nobody || kept.as_nobody) && !root) {
    GTEST_SKIP() << "only root can give a file to another user or run the tool as nobody";
  }
  const scratch_dir files;
  const vhd_builder image = vhd_builder::fixed(mib).write(0, test::counting_bytes(512));
  const std::string input = files.write("in.vhd", image.image());
  // A directory that nobody may write in, for the runs as nobody.
  const std::string directory = files.path("out");
  ASSERT_EQ(::mkdir(directory.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(directory.c_str(), 0777), 0);
  const std::string output = files.write("out/old.raw", test::counting_bytes(9));
  ASSERT_EQ(::chmod(output.c_str(), kept.mode), 0);
  if (kept.owned_by_nobody) {
    ASSERT_EQ(::chown(output.c_str(), nobody, nobody), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(output.c_str(), &before), 0);
  run_options options;
  options.as_nobody = kept.as_nobody;
  if (kept.as_nobody) {
    ASSERT_EQ(run_tool({"--version"}, options).exit_code, 0)
        << "the user nobody cannot run the copy of the tool made for it";
  }

  const tool_result result = run_tool({"convert", "--force", input, output}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(read_file(output) == image.disk());
  struct stat after {};
  ASSERT_EQ(::stat(output.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file takes the name";
  EXPECT_EQ(after.st_mode & 07777, kept.mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(files.names(), (names{"in.vhd", "out"}));
  EXPECT_EQ(files.names("out"), names{"old.raw"});
}

INSTANTIATE_TEST_SUITE_P(files, convert_force_test, ::testing::ValuesIn(kept_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(convert_output, a_new_file_gets_the_permissions_of_a_new_file) {
  const scratch_dir files;
  const std::string input = files.write("in.vhd", vhd_builder::fixed(mib).image());
  ASSERT_EQ(run_tool({"convert", input, files.path("out.raw")}).exit_code, 0);
  struct stat status {};
  ASSERT_EQ(::stat(files.path("out.raw").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666 & ~current_umask());
  EXPECT_EQ(status.st_uid, ::geteuid());
}

// A symbolic link is followed, as cp follows it: --force replaces the file it leads to
// (keeping that file's permissions) and the link stays as it was.
TEST(convert_output, a_symbolic_link_leads_to_the_file_that_is_written) {
  const scratch_dir files;
  const vhd_builder image = vhd_builder::fixed(mib).write(0, test::counting_bytes(512));
  const std::string input = files.write("in.vhd", image.image());
  ASSERT_EQ(::mkdir(files.path("links").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(files.path("data").c_str(), 0755), 0);
  const std::string target = files.write("data/target.raw", test::counting_bytes(9));
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const std::string link = files.path("links/out.raw");
  ASSERT_EQ(::symlink("../data/target.raw", link.c_str()), 0);

  const tool_result refused = run_tool({"convert", input, link});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "zel-vhd: '" + link +
                             "' exists (a symbolic link to '../data/target.raw'); add --force to "
                             "replace the file it leads to\n");
  EXPECT_EQ(read_file(target), test::counting_bytes(9));

  const tool_result forced = run_tool({"convert", "--force", input, link});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_TRUE(read_file(target) == image.disk());
  char text[64] = {};
  EXPECT_EQ(::readlink(link.c_str(), text, sizeof text - 1), 18) << "still a link";
  EXPECT_STREQ(text, "../data/target.raw");
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(files.names(), (names{"data", "in.vhd", "links"}));
  EXPECT_EQ(files.names("data"), names{"target.raw"});
  EXPECT_EQ(files.names("links"), names{"out.raw"});
}

// OUTPUT names of 240 to 255 bytes: the file, and the hidden name that a replacement
// passes through, fit the file system's longest name.
TEST(convert_output, names_up_to_the_longest_the_file_system_takes_work) {
  const scratch_dir files;
  const vhd_builder image = vhd_builder::fixed(mib).write(0, test::counting_bytes(512));
  const std::string input = files.write("in.vhd", image.image());
  for (const std::size_t length : {240, 250, 254, 255}) {
    const std::string name(length, 'n');
    const std::string output = files.path(name);
    const tool_result made = run_tool({"convert", input, output});
    EXPECT_EQ(made.exit_code, 0) << length << ": " << made.err;
    const tool_result replaced = run_tool({"convert", "--force", input, output});
    EXPECT_EQ(replaced.exit_code, 0) << length << ": " << replaced.err;
    EXPECT_TRUE(read_file(output) == image.disk()) << length;
    EXPECT_EQ(files.names(), (names{"in.vhd", name})) << length;
    ::unlink(output.c_str());
  }
}

// Block 1 of the input cannot be read: a conversion that began copying would end with
// exit code 3. Each unusable output ends with exit code 2 and the true reason instead,
// and nothing is made.
struct unusable_case {
  const char* name;
  std::function<void(const scratch_dir&)> prepare;
  std::string output;  // {dir} stands for the scratch directory
  bool force;
  bool as_nobody;  // as root, run as nobody, for whom {dir}/locked is not writable
  std::string message;
};

void PrintTo(const unusable_case& c, std::ostream* out) { *out << c.name; }

void make_link(const scratch_dir& files, const char* text, const char* name) {
  ASSERT_EQ(::symlink(text, files.path(name).c_str()), 0);
}

// A directory that its owner may not write in, holding a file: written before the
// directory is locked, as only root may write in it afterwards.
void make_locked(const scratch_dir& files) {
  ASSERT_EQ(::mkdir(files.path("locked").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(files.write("locked/old.raw", test::counting_bytes(9)).c_str(), 0666), 0);
  ASSERT_EQ(::chmod(files.path("locked").c_str(), 0555), 0);
}

const std::string long_name(256, 'n');

const unusable_case unusable_cases[] = {
    {"dangling_link",
     [](const scratch_dir& files) { make_link(files, "nowhere/x.raw", "dangling.raw"); },
     "{dir}/dangling.raw", false, false,
     "'{dir}/dangling.raw' is a symbolic link to 'nowhere/x.raw', which leads to no file; name "
     "the file to write instead"},
    {"dangling_link_forced",
     [](const scratch_dir& files) { make_link(files, "nowhere/x.raw", "dangling.raw"); },
     "{dir}/dangling.raw", true, false,
     "'{dir}/dangling.raw' is a symbolic link to 'nowhere/x.raw', which leads to no file; name "
     "the file to write instead"},
    {"link_loop", [](const scratch_dir& files) { make_link(files, "loop.raw", "loop.raw"); },
     "{dir}/loop.raw", true, false,
     "cannot examine '{dir}/loop.raw': Too many levels of symbolic links"},
    {"missing_directory", nullptr, "{dir}/missing/out.raw", false, false,
     "cannot create '{dir}/missing/out.raw': No such file or directory"},
    {"file_as_directory", nullptr, "{dir}/broken.vhd/out.raw", false, false,
     "cannot examine '{dir}/broken.vhd/out.raw': Not a directory"},
    {"name_ending_in_a_slash", nullptr, "{dir}/new/", false, false,
     "'{dir}/new/' names a directory, not a file"},
    {"name_too_long", nullptr, "{dir}/" + long_name, false, false,
     "cannot examine '{dir}/" + long_name + "': File name too long"},
    {"directory_not_writable", make_locked, "{dir}/locked/out.raw", false, true,
     "cannot create '{dir}/locked/out.raw': Permission denied"},
    {"file_to_replace_in_a_directory_not_writable", make_locked, "{dir}/locked/old.raw", true, true,
     "cannot create '{dir}/locked/old.raw': Permission denied"},
};

class convert_unusable_output_test : public ::testing::TestWithParam<unusable_case> {};

TEST_P(convert_unusable_output_test, is_refused_before_any_copying_with_the_reason) {
  const unusable_case& unusable = GetParam();
  const scratch_dir files;
  const std::string input = files.write(
      "broken.vhd", vhd_builder::dynamic(8 * mib).fill_block(0).table_entry(1, 0x00FFFFFF).image());
  if (unusable.prepare) unusable.prepare(files);
  run_options options;
  options.as_nobody = unusable.as_nobody;
  if (unusable.as_nobody && ::geteuid() == 0) {
    ASSERT_EQ(run_tool({"--version"}, options).exit_code, 0)
        << "the user nobody cannot run the copy of the tool made for it";
  }
  const names before = files.names();
  std::vector<std::string> arguments{"convert", input,
                                     with_dir(unusable.output, files.directory())};
  if (unusable.force) arguments.push_back("--force");

  const tool_result result = run_tool(arguments, options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "zel-vhd: " + with_dir(unusable.message, files.directory()) + "\n");
  EXPECT_EQ(files.names(), before);
}

INSTANTIATE_TEST_SUITE_P(outputs, convert_unusable_output_test, ::testing::ValuesIn(unusable_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The soft limit `soft` for `resource`, under the hard limit in force.
resource_limit soft_limit(int resource, rlim_t soft) {
  rlimit limit{};
  ::getrlimit(resource, &limit);
  return {resource, soft, limit.rlim_max};
}

// Under a file size limit (ulimit -f) the write that passes it fails with EFBIG, as the
// tool ignores SIGXFSZ, which would otherwise end it: a clear message, exit code 2.
class file_size_limit : public ::testing::Test {
 protected:
  scratch_dir files;
  const vhd_builder image = vhd_builder::fixed(8 * mib).write(0, test::counting_bytes(4096));
  const std::string input = files.write("in.vhd", image.image());
  const std::string limit_text =
      "File too large: the file size limit of this process (ulimit -f) is 1048576 bytes (1.0 MiB)";
  run_options limited;
  void SetUp() override { limited.limits = {soft_limit(RLIMIT_FSIZE, mib)}; }
};

TEST_F(file_size_limit, refuses_an_output_file_larger_than_the_limit_before_copying) {
  for (const bool sparse : {true, false}) {
    const std::string output = files.path("out.raw");
    std::vector<std::string> arguments{"convert", input, output};
    if (!sparse) arguments.push_back("--no-sparse");
    const tool_result result = run_tool(arguments, limited);
    EXPECT_EQ(result.exit_code, 2) << sparse;
    EXPECT_EQ(result.err, "zel-vhd: cannot write '" + output +
                              "': File too large: it needs 8388608 bytes (8.0 MiB), and the file "
                              "size limit of this process (ulimit -f) is 1048576 bytes (1.0 "
                              "MiB); the partial output was removed\n")
        << sparse;
    EXPECT_EQ(files.names(), names{"in.vhd"});
  }
}

TEST_F(file_size_limit, standard_output_to_a_file_stops_at_the_limit_with_the_reason) {
  limited.stdout_file = files.path("stdout.raw");
  const tool_result converted = run_tool({"convert", input, "-"}, limited);
  EXPECT_EQ(converted.exit_code, 2);
  EXPECT_EQ(converted.err, "zel-vhd: cannot write standard output: " + limit_text +
                               "; standard output holds what was written before\n");
  EXPECT_EQ(read_file(limited.stdout_file).size(), mib);

  const tool_result cat = run_tool({"cat", input}, limited);
  EXPECT_EQ(cat.exit_code, 2);
  EXPECT_EQ(cat.err, "zel-vhd: cannot write standard output: " + limit_text + "\n");
  EXPECT_EQ(read_file(limited.stdout_file).size(), mib);
}

// 2,000 images open at once under a soft limit of 1,024 open files: the tool raises
// the soft limit to the hard one.
TEST(open_files_limit, two_thousand_images_pass_a_soft_limit_of_1024) {
  constexpr std::size_t count = 2000;
  const resource_limit limit = soft_limit(RLIMIT_NOFILE, 1024);
  if (limit.hard != RLIM_INFINITY && limit.hard < count + 100) {
    GTEST_SKIP() << "the hard limit of open files here, " << limit.hard << ", leaves no room for "
                 << count << " images";
  }
  const scratch_dir files;
  std::vector<std::string> images;
  for (std::size_t index = 0; index < count; ++index) {
    const auto mark = static_cast<std::uint8_t>(index);
    images.push_back(
        files.write("image-" + std::to_string(index) + ".vhd",
                    vhd_builder::fixed(4096).write(0, test::counting_bytes(8, mark)).image()));
  }
  run_options options;
  options.limits = {limit};

  std::vector<std::string> arguments{"info"};
  arguments.insert(arguments.end(), images.begin(), images.end());
  const tool_result info = run_tool(arguments, options);
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("  disk 2000: " + images.back() + "\n"), std::string::npos);

  arguments = {"convert", "--disk", "2000"};
  arguments.insert(arguments.end(), images.begin(), images.end());
  arguments.push_back("-");
  const tool_result converted = run_tool(arguments, options);
  EXPECT_EQ(converted.exit_code, 0) << converted.err;
  EXPECT_TRUE(as_bytes(converted.out) ==
              vhd_builder::fixed(4096).write(0, test::counting_bytes(8, 1999 % 256)).disk());
}

}  // namespace
}  // namespace tool_test
