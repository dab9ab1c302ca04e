// zel-vhd with file names of every kind: info --json stays valid JSON from which each
// name can be had back byte for byte, and text output shows control characters escaped.
// Python's json module, given the output decoded as strict UTF-8, is the judge.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "info_text.hpp"
#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::vhd_builder;

struct name_case {
  const char* label;
  std::string name;
  bool utf8;          // whether the name is well-formed UTF-8
  std::string shown;  // how text output and messages show it
};

const name_case name_cases[] = {
    {"plain", "disk.vhd", true, "disk.vhd"},
    {"non_ascii", "d\xc3\xafsk-\xe6\x97\xa5\xe6\x9c\xac.vhd", true,
     "d\xc3\xafsk-\xe6\x97\xa5\xe6\x9c\xac.vhd"},
    {"quotes_and_backslashes", "a\"b\\c'd.vhd", true, "a\"b\\\\c'd.vhd"},
    {"control_characters", "a\tb\nc\rd\x1b[31m\x7f\x01.vhd", true,
     "a\\tb\\nc\\rd\\x1b[31m\\x7f\\x01.vhd"},
    {"c1_control",
     "\xc2\x9b"
     "31m.vhd",
     true, "\\u009b31m.vhd"},
    {"invalid_bytes", "\xff\xfe.vhd", false, "\\xff\\xfe.vhd"},
    {"overlong_and_surrogate", "\xc0\xaf\xed\xa0\x80.vhd", false, "\\xc0\\xaf\\xed\\xa0\\x80.vhd"},
    {"cut_sequence", "a\xe2\x82.vhd", false, "a\\xe2\\x82.vhd"},
    {"latin1", "caf\xe9 \x93quoted\x94.vhd", false, "caf\\xe9 \\x93quoted\\x94.vhd"},
};

// Reads the JSON of `info --json`, decoded as strict UTF-8, and prints one line per disk
// and then per file left out: the name's bytes in hex, as rebuilt from the output, and
// "bytes" when its exact bytes were given beside it, "text" when not. A name given with
// its bytes must not be UTF-8, and its text must be those bytes decoded with
// errors="replace".
const char* const read_names = R"(import json, sys
data = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
def line(text, raw):
    if raw is None:
        return text.encode("utf-8").hex() + " text"
    raw = bytes(raw)
    try:
        raw.decode("utf-8")
        sys.exit("bytes given for a UTF-8 name: %r" % raw)
    except UnicodeDecodeError:
        pass
    if text != raw.decode("utf-8", "replace"):
        sys.exit("%r is not %r decoded" % (text, raw))
    return raw.hex() + " bytes"
for disk in data["disks"]:
    print(line(disk["origin"], disk.get("origin_bytes")))
left_out = data["left_out"]
for name, raw in zip(left_out, data.get("left_out_bytes", [None] * len(left_out))):
    print(line(name, raw))
)";

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// What read_names prints for `json`; fails the test if Python fails.
std::string names_in(const scratch_dir& files, const std::string& json) {
  files.write("output.json", as_bytes(json));
  files.write("read_names.py", as_bytes(read_names));
  const std::string command =
      "python3 '" + files.path("read_names.py") + "' '" + files.path("output.json") + "' 2>&1";
  FILE* python = ::popen(command.c_str(), "r");
  if (python == nullptr) {
    ADD_FAILURE() << "cannot run python3";
    return {};
  }
  std::string out;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, python)) > 0;) {
    out.append(buffer, got);
  }
  const int status = ::pclose(python);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3: " << out << json;
  return out;
}

class file_names : public ::testing::Test {
 protected:
  scratch_dir files;
  const test::bytes image = vhd_builder::fixed(4096).image();
};

TEST_F(file_names, info_json_is_valid_and_gives_back_every_name) {
  std::vector<std::string> images, others, expected;
  for (const name_case& c : name_cases) {
    images.push_back(files.write(std::string("image-") + c.name, image));
    expected.push_back(hex(images.back()) + (c.utf8 ? " text" : " bytes"));
  }
  for (const name_case& c : name_cases) {
    others.push_back(files.write(std::string("other-") + c.name, test::counting_bytes(1000)));
    expected.push_back(hex(others.back()) + (c.utf8 ? " text" : " bytes"));
  }
  std::vector<std::string> arguments{"info", "--json"};
  arguments.insert(arguments.end(), images.begin(), images.end());
  arguments.insert(arguments.end(), others.begin(), others.end());

  const tool_result result = run_tool(arguments);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::string lines;
  for (const std::string& line : expected) lines += line + "\n";
  EXPECT_EQ(names_in(files, result.out), lines);
}

TEST_F(file_names, a_name_that_is_utf8_alone_gives_no_bytes) {
  const std::string path = files.write(name_cases[1].name, image);
  const tool_result result = run_tool({"info", "--json", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out.find("_bytes"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"origin\": \"" + path + "\""), std::string::npos) << result.out;
}

TEST_F(file_names, json_of_a_name_that_is_not_utf8) {
  const std::string path = files.write(
      "\xff"
      "a\xe2\x82.vhd",
      image);
  const std::string other = files.write("x\xfe", test::counting_bytes(1000));
  files.write("disk.vhd", test::counting_bytes(1000));
  const tool_result result = run_tool({"info", "--json", files.path("disk.vhd"), path, other});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::string dir_bytes;
  for (const char c : files.path(""))
    dir_bytes += std::to_string(static_cast<unsigned char>(c)) + ", ";
  EXPECT_NE(result.out.find("\"origin\": \"" + files.path("\\ufffda\\ufffd.vhd") +
                            "\", \"origin_bytes\": [" + dir_bytes +
                            "255, 97, 226, 130, 46, 118, 104, 100], \"size\": 4096"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\"left_out\": [\"" + files.path("disk.vhd") + "\", \"" +
                            files.path("x\\ufffd") + "\"], \"left_out_bytes\": [null, [" +
                            dir_bytes + "120, 254]], \"left_out_reasons\": ["),
            std::string::npos)
      << result.out;
}

TEST_F(file_names, text_output_and_messages_show_control_characters_escaped) {
  for (const name_case& c : name_cases) {
    const std::string path = files.write(c.name, image);
    const tool_result info = run_tool({"info", path});
    EXPECT_EQ(info.exit_code, 0) << c.label << ": " << info.err;
    EXPECT_EQ(info.out, "Virtual Hard Disk\n" +
                            plain_disk_lines(1, files.path(c.shown), vhd_builder::fixed(4096)))
        << c.label;

    const tool_result refused = run_tool({"convert", path, path});
    EXPECT_EQ(refused.exit_code, 2) << c.label;
    EXPECT_EQ(refused.err, "zel-vhd: '" + files.path(c.shown) + "' is the input image '" +
                               files.path(c.shown) + "'; refusing to write over it\n")
        << c.label;

    const tool_result missing = run_tool({"info", path + "-missing"});
    EXPECT_EQ(missing.exit_code, 2) << c.label;
    EXPECT_EQ(missing.err, "zel-vhd: cannot open '" + files.path(c.shown) +
                               "-missing': No such file or directory\n")
        << c.label;
  }
}

}  // namespace
}  // namespace tool_test
