/*
 * Gives each test its own directory and the helpers that fill it, list it and read files back. The
 * constructor fixes the root path, on which the path, write and list methods build, and the
 * destructor removes the tree. Setup and write errors become test failures rather than exceptions,
 * so the test carries on after them.
 */
#include "scratch_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tool_test {

scratch_dir::scratch_dir(const std::string& parent) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (!parent.empty()                    ? parent
                         : base != nullptr && *base != '\0' ? std::string(base)
                                                            : std::string("/tmp")) +
                        "/zel-vhd-test-XXXXXX";
  // mkdtemp() replaces the X's inside `pattern` itself and creates the directory with mode 0700,
  // which the chmod() then opens to other users.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  ::chmod(pattern.c_str(), 0755);
  root = pattern;
}

scratch_dir::~scratch_dir() {
  // A user who is not root cannot empty a directory that a test made read-only: each
  // directory is made writable by its owner first.
  namespace fs = std::filesystem;
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ignored, failed;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::recursive_directory_iterator entry(root, fs::directory_options::skip_permission_denied,
                                         failed);
  // The loop body runs before increment() descends, so a directory is already accessible when the
  // iterator opens it.
  for (; !failed && entry != fs::recursive_directory_iterator(); entry.increment(failed)) {
    if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) {
      fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(root, ignored);
}

std::string scratch_dir::path(const std::string& name) const { return root + "/" + name; }

std::string scratch_dir::write(const std::string& name,
                               const std::vector<std::uint8_t>& contents) const {
  const std::string file = path(name);
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(contents.data()),
            static_cast<std::streamsize>(contents.size()));
  if (!out) ADD_FAILURE() << "cannot write " << file;
  return file;
}

std::vector<std::string> scratch_dir::names(const std::string& subdirectory) const {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(path(subdirectory))) {
    found.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no particular order, so sorting lets tests compare against a fixed
  // list.
  std::sort(found.begin(), found.end());
  return found;
}

std::string with_dir(std::string text, const std::string& dir) {
  // Each search restarts at the front, so `dir` must not itself contain "{dir}".
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
    text.replace(at, 5, dir);
  }
  return text;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t allocated_bytes(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  // st_blocks counts 512-byte units whatever the file system's block size: 8 means 4096 bytes.
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace tool_test
