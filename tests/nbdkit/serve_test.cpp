// What NBD clients see of an image served by nbdkit through the plugin: the disk's
// bytes as qemu-img reads the image itself, its size, a read-only export that refuses
// every write, and one export per disk.
#include <gtest/gtest.h>

#include <sstream>

#include "nbdkit_server.hpp"
#include "test_images.hpp"

namespace nbd_test {
namespace {

using tool_test::read_file;
using tool_test::scratch_dir;

struct image_case {
  const char* name;
  test::vhd_builder (*builder)();
};

// gtest names a failing case by this, rather than by the struct's bytes.
void PrintTo(const image_case& given, std::ostream* out) { *out << given.name; }

const image_case image_cases[] = {{"fixed", fixed_image}, {"dynamic", dynamic_image}};

class served_image : public testing::TestWithParam<image_case> {
 protected:
  scratch_dir dir;
  const std::string image = write_image(dir, "image.vhd", GetParam().builder());
};

INSTANTIATE_TEST_SUITE_P(images, served_image, testing::ValuesIn(image_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The plugin takes the image as nbdkit's magic parameter (a bare IMAGE) and as file=.
TEST_P(served_image, nbdcopy_and_qemu_img_copy_what_qemu_img_reads_from_the_vhd) {
  const std::vector<std::uint8_t> expected = qemu_raw(dir, image);
  ASSERT_EQ(expected, GetParam().builder().disk());
  for (const std::string& parameter : {image, "file=" + image}) {
    const tool_test::tool_result run =
        run_with_nbdkit({}, {parameter},
                        "nbdcopy \"$uri\" " + dir.path("nbdcopy.raw") +
                            " && qemu-img convert -f raw \"$uri\" " + dir.path("qemu.raw"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(dir.path("nbdcopy.raw")), expected) << parameter;
    EXPECT_EQ(read_file(dir.path("qemu.raw")), expected) << parameter;
  }
}

TEST_P(served_image, nbdinfo_gives_the_disk_size_and_a_read_only_export) {
  const tool_test::tool_result run = run_with_nbdkit({}, {image}, "nbdinfo --json \"$uri\"");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string size = std::to_string(GetParam().builder().disk_size());
  for (const std::string& field :
       {"\"export-size\": " + size + ",", std::string("\"is_read_only\": true"),
        std::string("\"can_multi_conn\": true")}) {
    EXPECT_NE(run.out.find(field), std::string::npos) << field << " in " << run.out;
  }
}

// Every way of changing the disk is refused by the server: nbdsh, with libnbd's own
// checks switched off, sends each request, and nbdkit answers EPERM.
TEST_P(served_image, writes_trims_and_zeroing_are_refused) {
  const nbdkit_server server(dir, {{}, {image}});
  ASSERT_TRUE(server.running());
  const char* changes[] = {"h.pwrite(b'x' * 512, 0)", "h.trim(512, 0)", "h.zero(512, 0)",
                           "h.pwrite(b'x', 4096, nbd.CMD_FLAG_FUA)"};
  for (const char* change : changes) {
    // nbdsh is `python3 -m nbd`: Debian's python3, which has python3-libnbd, runs it
    // whatever other python3 comes first on PATH.
    const tool_test::tool_result run = tool_test::run_program(
        "/usr/bin/python3",
        {"-m", "nbd", "-u", server.uri(), "-c", "h.set_strict_mode(0)", "-c", change});
    EXPECT_NE(run.exit_code, 0) << change << " was accepted";
    EXPECT_NE(run.err.find("command failed: Operation not permitted"), std::string::npos)
        << change << ": " << run.err;
  }
  const tool_test::tool_result copy =
      tool_test::run_program("nbdcopy", {server.uri(), dir.path("after.raw")});
  ASSERT_EQ(copy.exit_code, 0) << copy.err;
  EXPECT_EQ(read_file(dir.path("after.raw")), GetParam().builder().disk());
}

// Block status tells the blocks that the image does not store as holes of zeros, so
// clients may skip them: here the dynamic image's unallocated blocks 1 and 4; its block 3
// is stored, zeros though it holds, and is data.
TEST(served_dynamic_image, block_status_marks_the_zero_blocks) {
  scratch_dir dir;
  const std::string image = write_image(dir, "image.vhd", dynamic_image());
  const tool_test::tool_result run = run_with_nbdkit({}, {image}, "nbdinfo --map \"$uri\"");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // nbdinfo --map prints: offset, length, type number and its description, one per line.
  const std::string expected =
      "0 2097152 0 data\n"
      "2097152 2097152 3 hole,zero\n"
      "4194304 4194304 0 data\n"
      "8388608 2097152 3 hole,zero\n"
      "10485760 2097152 0 data\n";
  std::string seen;
  std::istringstream lines(run.out);
  for (std::string offset, length, type, description;
       lines >> offset >> length >> type >> description;) {
    seen += offset + " " + length + " " + type + " " + description + "\n";
  }
  EXPECT_EQ(seen, expected) << run.out;
}

// A client that asks about one extent (NBD_CMD_FLAG_REQ_ONE) gets one: the run at the
// offset, from there to its end.
TEST(served_dynamic_image, block_status_for_one_extent_answers_the_run_at_the_offset) {
  scratch_dir dir;
  const std::string image = write_image(dir, "image.vhd", dynamic_image());
  const std::string script =
      "import nbd, sys\n"
      "h = nbd.NBD()\n"
      "h.add_meta_context(nbd.CONTEXT_BASE_ALLOCATION)\n"
      "h.connect_uri(sys.argv[1])\n"
      "def extents(offset):\n"
      "    seen = []\n"
      "    def told(context, at, entries, error):\n"
      "        seen.extend(entries)\n"
      "        return 0\n"
      "    h.block_status(12 * 1048576 - offset, offset, told, nbd.CMD_FLAG_REQ_ONE)\n"
      "    print(offset, ' '.join(str(value) for value in seen))\n"
      "for offset in (0, 2097152, 6291456 + 1048576, 10485760):\n"
      "    extents(offset)\n";
  const std::string program = dir.write("extents.py", tool_test::as_bytes(script));
  const tool_test::tool_result run =
      run_with_nbdkit({}, {image}, "/usr/bin/python3 " + program + " \"$uri\"");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Each line: the offset, then the length and type (3 = hole and zero, 0 = data) of
  // each extent.
  EXPECT_EQ(run.out,
            "0 2097152 0\n"
            "2097152 2097152 3\n"
            "7340032 1048576 0\n"
            "10485760 2097152 0\n");
}

class two_images : public testing::Test {
 protected:
  scratch_dir dir;
  const std::string fixed = write_image(dir, "fixed.vhd", fixed_image());
  const std::string dynamic = write_image(dir, "dynamic.vhd", dynamic_image());
};

// nbdinfo --list names disk1 and disk2, described by their image files' names (the
// server's directories are not the clients' business), and each reads its disk.
TEST_F(two_images, each_disk_is_an_export_of_its_own) {
  const nbdkit_server server(dir, {{}, {fixed, "file=" + dynamic}});
  ASSERT_TRUE(server.running());
  const tool_test::tool_result list = tool_test::run_program("nbdinfo", {"--list", server.uri()});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // Each export is a line export="NAME": followed by a line \tdescription: TEXT.
  std::vector<std::string> exports;
  std::istringstream lines(list.out);
  for (std::string line, next; std::getline(lines, line);) {
    if (line.rfind("export=\"", 0) != 0 || !std::getline(lines, next)) continue;
    exports.push_back(line.substr(8, line.size() - 10) + " " +
                      next.substr(next.find("description: ") + 13));
  }
  EXPECT_EQ(exports, (std::vector<std::string>{"disk1 fixed.vhd", "disk2 dynamic.vhd"}))
      << list.out;

  const std::vector<std::pair<std::string, test::vhd_builder>> disks = {
      {"disk1", fixed_image()}, {"disk2", dynamic_image()}, {"", fixed_image()}};
  for (const auto& [name, builder] : disks) {
    const tool_test::tool_result copy =
        tool_test::run_program("nbdcopy", {server.uri(name), dir.path("copy.raw")});
    ASSERT_EQ(copy.exit_code, 0) << name << ": " << copy.err;
    EXPECT_EQ(read_file(dir.path("copy.raw")), builder.disk()) << "export '" << name << "'";
  }
}

TEST_F(two_images, disk_chooses_the_default_export) {
  const tool_test::tool_result run =
      run_with_nbdkit({}, {fixed, dynamic, "disk=2"},
                      "nbdinfo --size \"$uri\" && nbdcopy \"$uri\" " + dir.path("copy.raw"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, std::to_string(dynamic_image().disk_size()) + "\n");
  EXPECT_EQ(read_file(dir.path("copy.raw")), dynamic_image().disk());
}

TEST_F(two_images, an_export_that_names_no_disk_is_refused) {
  const nbdkit_server server(dir, {{}, {fixed, dynamic}});
  ASSERT_TRUE(server.running());
  for (const char* name : {"disk3", "disk0", "disk01", "disk", "fixed.vhd", "disk1x"}) {
    const tool_test::tool_result run =
        tool_test::run_program("nbdinfo", {"--size", server.uri(name)});
    EXPECT_NE(run.exit_code, 0) << "export '" << name << "' was served: " << run.out;
  }
  EXPECT_NE(server.log().find("there is no export 'disk3'; the exports are disk1 to disk2"),
            std::string::npos)
      << server.log();
}

}  // namespace
}  // namespace nbd_test
