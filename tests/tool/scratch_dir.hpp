// A temporary directory for the files of one test, removed with everything in it.
#ifndef ZEL_TESTS_TOOL_SCRATCH_DIR_HPP
#define ZEL_TESTS_TOOL_SCRATCH_DIR_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace tool_test {

class scratch_dir {
 public:
  // Made under `parent`, or when it is empty under $TMPDIR (or /tmp), open to every user
  // so that a tool run as "nobody" can reach the files it should.
  explicit scratch_dir(const std::string& parent = "");
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  // The directory's path.
  const std::string& directory() const { return root; }
  // The path of `name` in the directory.
  std::string path(const std::string& name) const;
  // Writes `contents` to `name` and answers its path.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& contents) const;
  // The names in the directory, or in its `subdirectory`, sorted.
  std::vector<std::string> names(const std::string& subdirectory = "") const;

 private:
  std::string root;
};

// `text` with each "{dir}" replaced by `dir`: a scratch directory in tables of cases.
std::string with_dir(std::string text, const std::string& dir);

// The contents of the file at `path` (empty when it cannot be read).
std::vector<std::uint8_t> read_file(const std::string& path);

// The bytes that the file at `path` has allocated on disk: less than its size when it
// has holes.
std::uint64_t allocated_bytes(const std::string& path);

// The bytes of `text`, for comparing standard output with disk contents.
std::vector<std::uint8_t> as_bytes(const std::string& text);

}  // namespace tool_test

#endif  // ZEL_TESTS_TOOL_SCRATCH_DIR_HPP
