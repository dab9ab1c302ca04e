// nbdkit run by root with -u nobody -g nogroup changes user, and without -f forks into
// the background, after the plugin's get_ready(); with --run it starts the command after
// that too. The plugin opens its images there, once: a file left out fails the start
// with the reason on standard error and a non-zero exit, in the foreground, in the
// background and with --run (no silent exit, no server that quietly dies, no client left
// waiting), and an image that only root may read is served by the process that became
// nobody, which keeps what get_ready() opened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "image_set_refusal.hpp"
#include "nbdkit_server.hpp"
#include "test_images.hpp"

namespace nbd_test {
namespace {

using namespace std::chrono_literals;
using tool_test::scratch_dir;
using tool_test::tool_result;

enum class start_mode { foreground, background, run_command };

struct mode_case {
  const char* name;
  start_mode mode;
};

// gtest names a failing case by this, rather than by the struct's bytes.
void PrintTo(const mode_case& given, std::ostream* out) { *out << given.name; }

const mode_case modes[] = {
    {"foreground", start_mode::foreground},
    {"background", start_mode::background},
    {"run_command", start_mode::run_command},
};

// The process id in `pid_file`, or 0 when none is written there within `limit`: nbdkit's
// server writes it after the fork, perhaps after the process that forked has exited.
pid_t pid_in(const std::string& pid_file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(pid_file);
    long pid = 0;
    if (in >> pid && in.peek() == '\n') return static_cast<pid_t>(pid);
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(10ms);
  }
}

// Whether process `pid` still runs: one that has ended but was not yet reaped by whoever
// adopted it (a zombie, state Z) does not.
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

// Stops the server that nbdkit left running in the background, by its process id: it is
// not our child, so its end is watched for rather than waited for.
void stop_background_server(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_runs(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "nbdkit " << pid << " did not stop on SIGTERM; killed";
      ::kill(pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The user id that process `pid` runs as (its real one), or -1.
long uid_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

class nobody_server : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make nbdkit change user (-u, -g)";
    // The server, once nobody, writes its process id file here; root made the socket.
    ::mkdir(run_dir.c_str(), 0777);
    ::chmod(run_dir.c_str(), 0777);
    good = write_image(dir, "good.vhd", fixed_image());
    ::mkdir(dir.path("private").c_str(), 0700);
    private_image = write_image(dir, "private/own.vhd", dynamic_image());
    ::chmod(private_image.c_str(), 0600);
  }

  // nbdkit with -u nobody -g nogroup serving `images` in `mode`; with --run, `script` is
  // the command.
  tool_result start(start_mode mode, const std::vector<std::string>& images,
                    const std::string& script) const {
    const std::vector<std::string> user{"-u", "nobody", "-g", "nogroup"};
    if (mode == start_mode::run_command) return run_with_nbdkit(user, images, script);
    std::vector<std::string> command{"-U", socket, "-P", pid_file};
    if (mode == start_mode::foreground) command.push_back("-f");
    command.insert(command.end(), user.begin(), user.end());
    command.push_back(plugin_path());
    command.insert(command.end(), images.begin(), images.end());
    tool_test::run_options with_environment;
    with_environment.environment = nbdkit_environment();
    return tool_test::run_program("nbdkit", command, with_environment);
  }

  scratch_dir dir;
  const std::string run_dir = dir.path("run");
  const std::string socket = run_dir + "/nbdkit.sock";
  const std::string pid_file = run_dir + "/nbdkit.pid";
  std::string good, private_image;
};

class as_nobody : public nobody_server, public testing::WithParamInterface<mode_case> {};

INSTANTIATE_TEST_SUITE_P(modes, as_nobody, testing::ValuesIn(modes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(as_nobody, a_file_left_out_fails_the_start_with_the_reason) {
  const std::string text = dir.write("text.vhd", tool_test::as_bytes(std::string(4096, 'x')));
  const refusal expected = image_set_refusal({good, text});
  const std::string served = dir.path("served");

  const auto started = std::chrono::steady_clock::now();
  const tool_result run = start(GetParam().mode, {good, text}, "touch " + served);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "nbdkit or its client hung";
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("nbdkit: error: " + expected.message + "\n"), std::string::npos)
      << run.err;
  EXPECT_NE(::access(served.c_str(), F_OK), 0) << "nbdkit ran its --run command";
  // Only a server that started (exit 0) would write one: then it is looked for a while.
  if (const pid_t pid = pid_in(pid_file, run.exit_code == 0 ? 10000ms : 0ms); pid > 0) {
    ADD_FAILURE() << "nbdkit started a server, " << pid;
    stop_background_server(pid);
  }
}

// An image in a directory that only root may enter: opened by root in get_ready(), read
// by the serving process that became nobody.
// (nbdkit -f would serve until stopped; the background server is the same process.)
TEST_F(nobody_server, an_image_only_root_may_read_is_served_by_the_server_that_became_nobody) {
  const test::bytes expected = dynamic_image().disk();
  const std::string copy = dir.path("copy.raw");
  {
    SCOPED_TRACE("--run");
    const tool_result run = start(start_mode::run_command, {private_image},
                                  "nbdinfo --size \"$uri\" && nbdcopy \"$uri\" " + copy);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, std::to_string(expected.size()) + "\n");
    EXPECT_TRUE(tool_test::read_file(copy) == expected) << "the disk read is not the image's";
  }
  {
    SCOPED_TRACE("in the background");
    ::unlink(copy.c_str());
    const tool_result run = start(start_mode::background, {private_image}, "");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const pid_t pid = pid_in(pid_file, 30000ms);
    ASSERT_GT(pid, 0) << "no process id file";
    EXPECT_EQ(uid_of(pid), 65534) << "the server did not become nobody";
    const tool_result copied =
        tool_test::run_program("nbdcopy", {"nbd+unix:///?socket=" + socket, copy});
    EXPECT_EQ(copied.exit_code, 0) << copied.err;
    stop_background_server(pid);
    EXPECT_TRUE(tool_test::read_file(copy) == expected) << "the disk read is not the image's";
  }
}

}  // namespace
}  // namespace nbd_test
