// zel-vhd with images named by URL: lighttpd over HTTP and HTTPS serving fixed, dynamic
// and partitioned images, every byte of convert and cat equal to qemu-img's conversion
// of the local file, URLs and files mixed; and --header, --timeout and a server's
// refusal as the tool reports them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fault_server.hpp"
#include "nbdkit_server.hpp"
#include "partitioned_disk.hpp"
#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"
#include "web_server.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;
using tool_test::run_tool;

// Images in dir/served that qemu-img made: fixed and dynamic of a disk with data in
// some places, and dynamic of a disk that sfdisk partitioned.
std::vector<std::string> write_images(const tool_test::scratch_dir& dir) {
  ::mkdir(dir.path("served").c_str(), 0755);
  // Quoted once here because the path goes into several shell commands, among them the arguments
  // of two qemu-img runs below.
  const std::string plain = tool_test::shell_quoted(dir.path("plain.raw"));
  // 700000 bytes fill about 1368 sectors, so the four writes do not touch each other: the one at
  // 5000 ends near 6368, and the last ends near 21368 of 24576. The gaps stay zero, which gives
  // the dynamic image blocks to leave out. conv=notrunc keeps the 12 MiB length; without it each
  // dd would cut the file at its seek position.
  tool_test::shell("truncate -s 12M " + plain +
                   " && for at in 0 5000 9000 20000; do"
                   " head -c 700000 /dev/urandom | dd of=" +
                   plain + " bs=512 seek=$at conv=notrunc status=none; done");
  const std::string partitioned = dir.path("partitioned.raw");
  tool_test::make_partitioned_disk(partitioned, 16 * test::mib,
                                   "label: dos\nstart=2048, size=8192, type=83\n"
                                   "start=12288, size=16384, type=c\n");
  // The data runs from sector 2100 to about 7960, inside the first partition (2048 to 10239), so
  // the partition table in sector 0 survives. The second partition holds only zeros.
  tool_test::shell("head -c 3000000 /dev/urandom | dd of=" + tool_test::shell_quoted(partitioned) +
                   " bs=512 seek=2100 conv=notrunc status=none");
  // With force_size=on the virtual size stays exactly 12 MiB instead of following the disk
  // geometry; the progress line checked further down counts on that. The partitioned image goes
  // without it, and its size is whatever qemu-img settles on.
  const std::pair<std::string, std::string> made[] = {
      {"fixed.vhd", "-o subformat=fixed,force_size=on " + plain},
      {"dynamic.vhd", "-o subformat=dynamic,force_size=on " + plain},
      {"partitioned.vhd", "-o subformat=dynamic " + tool_test::shell_quoted(partitioned)},
  };
  std::vector<std::string> names;
  for (const auto& [name, arguments] : made) {
    tool_test::shell("qemu-img convert -f raw -O vpc " + arguments + " " +
                     tool_test::shell_quoted(dir.path("served/" + name)));
    names.push_back(name);
  }
  return names;
}

void make_certificates(const tool_test::scratch_dir& dir) {
  std::ofstream(dir.path("server.ext")) << "subjectAltName = IP:127.0.0.1\n";
  tool_test::shell("cd " + tool_test::shell_quoted(dir.directory()) +
                   " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem"
                   " -subj '/CN=zel test authority' -days 2 2>/dev/null"
                   " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
                   " -subj /CN=127.0.0.1 2>/dev/null"
                   " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
                   " -CAcreateserial -out server.pem -days 2 -extfile server.ext 2>/dev/null");
}

// Converts each image with the tool, once to a named file and once through standard output, and
// compares both with qemu-img's raw output of the same file on disk. `options` go before the URL
// in both commands. A failed ASSERT leaves only this function, so the calling test carries on.
void expect_every_byte(const nbd_test::web_server& server, const tool_test::scratch_dir& dir,
                       const std::vector<std::string>& names,
                       const std::vector<std::string>& options) {
  for (const std::string& name : names) {
    SCOPED_TRACE(server.url(name));
    const std::vector<std::uint8_t> expected = nbd_test::qemu_raw(dir, dir.path("served/" + name));
    // An empty reference would equal an empty output and hide a failure of both.
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> convert{"convert", "-O", "raw"};
    convert.insert(convert.end(), options.begin(), options.end());
    convert.push_back(server.url(name));
    convert.push_back(dir.path("converted.raw"));
    ::unlink(dir.path("converted.raw").c_str());
    // All images share one output name, so the old file is removed first; otherwise a result left
    // by the previous image could be taken for this one.
    const tool_test::tool_result converted = run_tool(convert);
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    EXPECT_TRUE(tool_test::read_file(dir.path("converted.raw")) == expected);

    std::vector<std::string> cat{"cat"};
    cat.insert(cat.end(), options.begin(), options.end());
    cat.push_back(server.url(name));
    tool_test::run_options to_file;
    to_file.stdout_file = dir.path("cat.raw");
    const tool_test::tool_result written = run_tool(cat, to_file);
    ASSERT_EQ(written.exit_code, 0) << written.err;
    EXPECT_TRUE(tool_test::read_file(dir.path("cat.raw")) == expected);
  }
}

TEST(WebTool, EveryByteOverHttpEqualsQemuImg) {
  const tool_test::scratch_dir dir;
  const std::vector<std::string> names = write_images(dir);
  // Declared after `dir`, so the server is destroyed before the directory it serves from.
  const nbd_test::web_server server(dir, dir.path("served"));
  ASSERT_TRUE(server.running());
  expect_every_byte(server, dir, names, {});

  // URLs and files in one command: disk 1 from the web, disk 2 from the file.
  const tool_test::tool_result info =
      run_tool({"info", server.url("dynamic.vhd"), dir.path("served/fixed.vhd")});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  // Disk numbers follow the order of the arguments, and each disk is shown under the name it was
  // given by, be it URL or path.
  EXPECT_THAT(info.out, HasSubstr("disk 1: " + server.url("dynamic.vhd") + "\n"));
  EXPECT_THAT(info.out, HasSubstr("disk 2: " + dir.path("served/fixed.vhd") + "\n"));

  // On a terminal, a copy from the web shows its progress as a local one does.
  tool_test::run_options terminal;
  terminal.stderr_terminal = true;
  const tool_test::tool_result shown = run_tool(
      {"convert", "-O", "raw", server.url("fixed.vhd"), dir.path("progress.raw")}, terminal);
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // The total is the 12 MiB of the virtual disk that fixed.vhd was made from.
  EXPECT_THAT(shown.err, HasSubstr("] 100%  12.0 MiB of 12.0 MiB"));
}

TEST(WebTool, EveryByteOverHttpsWithTheCaGiven) {
  const tool_test::scratch_dir dir;
  const std::vector<std::string> names = write_images(dir);
  // The certificate files must exist before the server is constructed with their paths.
  make_certificates(dir);
  const nbd_test::web_server server(dir, dir.path("served"),
                                    {dir.path("server.pem"), dir.path("server.key")});
  ASSERT_TRUE(server.running());
  expect_every_byte(server, dir, names, {"--cacert", dir.path("ca.pem")});

  // The same server without --cacert: the test's authority is unknown to the system, so the image
  // cannot even be opened, which is exit code 2 and not the 3 of a read that fails later.
  const tool_test::tool_result unknown = run_tool({"info", server.url("fixed.vhd")});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_THAT(unknown.err, HasSubstr("cannot read '" + server.url("fixed.vhd") + "': "));
  EXPECT_THAT(unknown.err, HasSubstr("certificate"));
}

// The header reaches the server on every request, and no message shows its value; a
// server that stops answering fails the read after --timeout, with exit code 3.
TEST(WebTool, HeadersTimeoutsAndRefusals) {
  const test::bytes image = test::vhd_builder::fixed(test::mib).image();
  {
    remote_test::fault_server server(image);
    const tool_test::tool_result info =
        run_tool({"info", "--header", "X-Token: s3cret", server.url()});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    const std::vector<std::string> heads = server.request_heads();
    // Without this check an empty list would let the loop below pass with nothing examined.
    ASSERT_FALSE(heads.empty());
    // The line breaks on both sides make sure the header arrived as a whole line of its own, not
    // as part of another header's value.
    for (const std::string& head : heads) EXPECT_THAT(head, HasSubstr("\r\nX-Token: s3cret\r\n"));
  }
  // One fault and how the tool must report it. `message` starts with the quote that closes the
  // URL, since the test puts together a quote, the URL and `message`: the first case looks for
  // 'URL': and the second for 'URL' failed at byte.
  struct refusal {
    const char* name;
    remote_test::fault what;
    std::size_t from;
    int exit_code;
    const char* message;  // after the URL in quotes
    const char* reason;
  };
  // The cases differ in when the fault strikes: from 0 the image cannot be opened (exit code 2),
  // from 1 it opens and a later read fails (exit code 3).
  const refusal cases[] = {
      {"500", remote_test::fault::error_500, 0, 2,
       "': ", "the server answered 500 Internal Server Error"},
      {"stall", remote_test::fault::stall, 1, 3, "' failed at byte ",
       "no answer from the server within 1 s"},
  };
  for (const refusal& test : cases) {
    SCOPED_TRACE(test.name);
    remote_test::fault_server server(image);
    server.misbehave(test.what, test.from);
    // The limit of one second keeps the stall case short and is the figure its expected reason
    // names.
    const tool_test::tool_result info =
        run_tool({"info", "--header", "X-Token: s3cret", "--timeout", "1", server.url()});
    EXPECT_EQ(info.exit_code, test.exit_code);
    EXPECT_THAT(info.err, HasSubstr("'" + server.url() + test.message));
    EXPECT_THAT(info.err, HasSubstr(test.reason));
    // Both outputs are joined so that one check covers the header's value wherever it might be
    // printed.
    EXPECT_THAT(info.err + info.out, Not(HasSubstr("s3cret")));
  }
}

}  // namespace
