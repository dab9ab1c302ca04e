/*
 * Helpers that turn filter names into nbdkit options, have nbdcopy fetch a served disk through a
 * scratch file, and cut ranges out of the bytes.
 */
#include "filter_setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tool_runner.hpp"

namespace nbd_test {

std::vector<std::string> filter_options(const std::vector<std::string>& filters) {
  std::vector<std::string> options;
  for (const std::string& filter : filters) {
    options.push_back("--filter=" + (filter == "zelvhd" ? filter_path() : filter));
  }
  return options;
}

std::vector<std::uint8_t> copied(const tool_test::scratch_dir& dir, const std::string& uri) {
  // The name is fixed, so a leftover is removed first: a failed copy must not return an earlier
  // call's bytes.
  const std::string out = dir.path("copied.raw");
  ::unlink(out.c_str());
  const tool_test::tool_result copy = tool_test::run_program("nbdcopy", {uri, out});
  EXPECT_EQ(copy.exit_code, 0) << copy.err;
  std::vector<std::uint8_t> bytes = tool_test::read_file(out);
  ::unlink(out.c_str());
  return bytes;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::uint64_t start,
                                std::uint64_t length) {
  // Subtracting avoids overflow in start + length; of 10 bytes, start 8 with length 3 gives
  // nothing, as 3 > 2.
  if (start > bytes.size() || length > bytes.size() - start) return {};
  return {bytes.begin() + static_cast<std::ptrdiff_t>(start),
          bytes.begin() + static_cast<std::ptrdiff_t>(start + length)};
}

}  // namespace nbd_test
