// Images read through a Python binary file object (io.BytesIO, a zipfile member, another
// library's stream): its seek() and read(), called with the GIL held.
#ifndef ZEL_PYTHON_PYTHON_FILE_SOURCE_HPP
#define ZEL_PYTHON_PYTHON_FILE_SOURCE_HPP

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/io/read_failure.hpp"
#include "host/io/read_windows.hpp"
#include "host/session/opened_set.hpp"

namespace zel_python {

// One Python file object, shared by every stream over it. A read is a seek() and as many
// read() calls as it takes, under one lock, so that streams reading the same object from
// several threads never see each other's position. The object is held (and released)
// with the GIL; reads take the GIL themselves, so call them without it.
//
// A dynamic image's disk reads its image in small pieces, a table entry then a sector,
// back and forth: reads below 16 KiB are served from read windows of its own
// (host/io/read_windows.hpp: 4 of 64 KiB) that keep the bytes of earlier reads, so that an object
// whose backward seek is dear (a compressed zipfile member starts again from its beginning) is
// asked for each range once. The windows keep bytes as they were read, like the host's file
// streams.
class python_file {
 public:
  // `size` is the object's end as found when it was named (seek(0, SEEK_END)).
  python_file(pybind11::object file, std::string name, std::uint64_t size);
  ~python_file();
  python_file(const python_file&) = delete;
  python_file& operator=(const python_file&) = delete;

  const std::string& name() const { return file_name; }
  std::uint64_t size() const { return length; }

  // Bytes [offset, offset + count) into `buffer`. Answers false after recording a
  // read_failure in `failures` (when not null) and for the thread: EIO when the object
  // raised, answered something other than bytes, or more bytes than asked; the end of
  // the file (error number 0) when it answered b"" early. What the object did goes to
  // last_problem().
  bool read(std::uint64_t offset, void* buffer, std::size_t count,
            zel_host::read_failure_log* failures);

 private:
  // Reads [offset, offset + count) of the object with the GIL; see read_locked().
  std::optional<std::string> read_object(std::uint64_t offset, unsigned char* out,
                                         std::size_t count, std::size_t& done);
  std::optional<std::string> read_locked(std::uint64_t offset, unsigned char* out,
                                         std::size_t count, std::size_t& done);
  bool fail(std::uint64_t at, const std::string& problem, zel_host::read_failure_log* failures);

  pybind11::object file;
  const std::string file_name;
  const std::uint64_t length;
  std::recursive_mutex reading;    // recursive: the object's read() may read another disk
  const std::uint64_t owner;       // the windows' name for this object
  zel_host::read_windows windows;  // under `reading`; they hold as many bytes as it gave
};

// What a Python file object did when a read of it last failed on this thread: "read()
// raised ValueError: I/O operation on closed file.", with the failure it was recorded
// as; none after a read that did not involve a Python file object.
struct python_problem {
  zel_host::read_failure failure;
  std::string what;
};
std::optional<python_problem> last_python_problem();
// What a Python file object did at the failed read `failure`, when that was the first or
// the last failure of one on this thread since forget_python_problem(). A look at an
// image reports its first failure (a read_failure_log keeps that one), though the look
// may read on and fail again.
std::optional<std::string> python_problem_at(const zel_host::read_failure& failure);
void forget_python_problem();

// An image source over `file`: each open() gives a new stream of unit 1 over it.
zel_host::image_source python_file_source(std::shared_ptr<python_file> file);

}  // namespace zel_python

#endif  // ZEL_PYTHON_PYTHON_FILE_SOURCE_HPP
