// A file with an unreadable range, for tests of how programs meet I/O errors: the real
// nbdkit (its file plugin under the ddrescue filter) serves an image with a range marked
// bad, and nbdfuse shows that export as a read-only file on a FUSE mount. A read of the
// file that touches the bad range fails with EIO (or, when it starts before the range,
// stops short at the range's first page), as a failing disk does. Under nbdkit's error
// filter instead, every read that reaches nbdkit fails with another errno while a
// trigger file exists.
//
// The fixture starts both programs itself and stops them in its destructor; it leaves no
// mount and no process behind, also when its constructor throws. It is meant for one
// thread of a test; distinct objects on distinct directories may live side by side.
#ifndef ZEL_TESTS_SUPPORT_FAULTY_FILE_HPP
#define ZEL_TESTS_SUPPORT_FAULTY_FILE_HPP

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// Why faulty files cannot be made on this machine, or "" when they can: no usable
// /dev/fuse, or nbdfuse, fusermount3, nbdkit or its ddrescue or error filter missing. Tests
// GTEST_SKIP() << this.
std::string faulty_file_unavailable();

// `image` exposed read-only as a file by nbdfuse over nbdkit's file plugin with a
// filter: the ddrescue filter, or the error filter: reads that touch bytes [bad_start, bad_start +
// bad_length) of it fail with EIO, every other read gives the image's bytes. The file is
// `directory`/`name`; `directory` is made when missing and becomes the mount point (whatever it
// held is hidden while the object lives). Run as root, the mount allows other users, so that a
// program run as "nobody" can read the file. The file's size is the image's.
class faulty_file {
 public:
  // Returns once the file is readable. Throws std::runtime_error naming the step that
  // failed (with the programs' messages) after undoing the steps before it.
  faulty_file(const std::string& image, const std::string& directory, const std::string& name,
              std::uint64_t bad_start, std::uint64_t bad_length);
  // Reads fail with `error`, one of the errors NBD carries ("EPERM", "ENOSPC", "EINVAL",
  // "ENOMEM", "ESHUTDOWN"), while the file `trigger` exists; the kernel's page cache
  // answers the bytes read before without asking nbdkit.
  struct error_while {
    std::string error;
    std::string trigger;
  };
  faulty_file(const std::string& image, const std::string& directory, const std::string& name,
              const error_while& errors);
  // Unmounts (fusermount3 -u) and waits for nbdfuse and nbdkit to end.
  ~faulty_file();
  faulty_file(const faulty_file&) = delete;
  faulty_file& operator=(const faulty_file&) = delete;

  // The file's path.
  const std::string& path() const { return file; }

 private:
  void make_work_directory();
  void start_with_map(const std::string& image, std::uint64_t bad_start, std::uint64_t bad_length);
  // Serves `image` through nbdkit's file plugin under `filter` with its `parameters`.
  void start(const std::string& image, const std::string& filter,
             const std::vector<std::string>& parameters);
  [[noreturn]] void fail_start(const std::runtime_error& error);
  void stop() noexcept;
  std::string programs_log() const;

  std::string directory;
  std::string file;
  std::string work;  // private directory: map file, socket, process id files, log
  bool made_directory = false;
  pid_t nbdkit = -1;   // -1 once it has ended
  pid_t nbdfuse = -1;  // -1 once it has ended
  bool started_nbdfuse = false;
};

}  // namespace test_support

#endif  // ZEL_TESTS_SUPPORT_FAULTY_FILE_HPP
