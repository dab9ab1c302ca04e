#include "python_file_source.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace py = pybind11;

namespace zel_python {

namespace {

thread_local std::optional<python_problem> thread_problem;
thread_local std::optional<python_problem> first_thread_problem;  // since the last forget

using zel_host::io_tuning::window_read_limit;

void record(const zel_host::read_failure& failure, std::string what,
            zel_host::read_failure_log* failures) noexcept {
  zel_host::record_read_failure(failure, failures);
  try {
    thread_problem = python_problem{failure, std::move(what)};
    if (!first_thread_problem) first_thread_problem = thread_problem;
  } catch (const std::bad_alloc&) {
    thread_problem.reset();
  }
}

// A host stream over a Python file object. Every byte is read on the calling thread.
class python_stream final : public zel::rwb {
 public:
  python_stream(std::shared_ptr<python_file> file, zel_host::read_failure_log* failures)
      : file(std::move(file)), failures(failures) {}

  void destroy() override { delete this; }
  const char* origin() override { return file->name().c_str(); }
  std::uint32_t unit() override { return current_unit; }
  void set_unit(std::uint32_t unit) override { current_unit = unit; }
  std::uint64_t size() override { return file->size(); }
  std::uint32_t native_unit() override { return 512; }
  bool request_a(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  bool request_b(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }

  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override {
    const std::uint64_t unit = current_unit;
    if (unit == 0 || count == 0) return true;
    // A range past the end is the caller's mistake, refused without a record.
    if (position > std::numeric_limits<std::uint64_t>::max() / unit) return false;
    const std::uint64_t start = position * unit;
    const std::uint64_t bytes = std::uint64_t{count} * unit;
    if (start > file->size() || bytes > file->size() - start) return false;
    return file->read(start, buffer, static_cast<std::size_t>(bytes), failures);
  }

 private:
  ~python_stream() = default;

  const std::shared_ptr<python_file> file;
  zel_host::read_failure_log* const failures;
  // Shared by the disk streams over the image, which set it from their threads (a fixed
  // image's stream sets it before each read): an atomic, as in the file stream.
  std::atomic<std::uint32_t> current_unit{1};
};

}  // namespace

python_file::python_file(py::object file, std::string name, std::uint64_t size)
    : file(std::move(file)),
      file_name(std::move(name)),
      length(size),
      owner(zel_host::read_windows::new_owner()) {}

python_file::~python_file() {
  const py::gil_scoped_acquire gil;
  file = py::object();
}

bool python_file::read(std::uint64_t offset, void* buffer, std::size_t count,
                       zel_host::read_failure_log* failures) {
  auto* out = static_cast<unsigned char*>(buffer);
  const std::lock_guard<std::recursive_mutex> lock(reading);
  std::size_t done = 0;
  if (count >= window_read_limit) {
    const std::optional<std::string> problem = read_object(offset, out, count, done);
    return !problem || fail(offset + done, *problem, failures);
  }
  std::optional<std::string> problem;
  std::uint64_t filled_from = 0;
  const auto fill = [&](std::uint64_t from, std::uint64_t to, unsigned char* bytes) {
    filled_from = from;
    problem = read_object(from, bytes, static_cast<std::size_t>(to - from), done);
    // An object that ends early still serves the bytes it gave.
    return !problem || problem->empty() ? done : 0;
  };
  const zel_host::read_windows::window* found =
      windows.find_or_fill(owner, offset, offset + count, length, fill);
  if (found == nullptr) return fail(filled_from + done, problem.value_or(""), failures);
  std::memcpy(out, found->bytes + (offset - found->start), count);
  return true;
}

std::optional<std::string> python_file::read_object(std::uint64_t offset, unsigned char* out,
                                                    std::size_t count, std::size_t& done) {
  const py::gil_scoped_acquire gil;
  return read_locked(offset, out, count, done);
}

// Records the failure of a read at byte `at`; answers false.
bool python_file::fail(std::uint64_t at, const std::string& problem,
                       zel_host::read_failure_log* failures) {
  zel_host::read_failure failure;
  failure.path = file_name;
  failure.offset = at;
  if (problem.empty()) {
    // The object ended before the bytes that it had when it was named.
    failure.file_end = at;
    record(failure, "read() answered b\"\" at byte " + std::to_string(at), failures);
  } else {
    failure.error_number = EIO;
    record(failure, problem, failures);
  }
  return false;
}

// Answers none when all `count` bytes were read, "" when the object ended early, and
// otherwise what went wrong. `done` counts the bytes read.
std::optional<std::string> python_file::read_locked(std::uint64_t offset, unsigned char* out,
                                                    std::size_t count, std::size_t& done) {
  try {
    file.attr("seek")(offset);
    while (done < count) {
      const py::object got = file.attr("read")(count - done);
      if (got.is_none()) return std::string("read() answered None (no bytes ready)");
      if (!PyObject_CheckBuffer(got.ptr())) {
        return "read() answered " + std::string(Py_TYPE(got.ptr())->tp_name) + ", not bytes";
      }
      Py_buffer view;
      if (PyObject_GetBuffer(got.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0)
        throw py::error_already_set();
      const auto length = static_cast<std::size_t>(view.len);
      if (length > count - done) {
        PyBuffer_Release(&view);
        return "read(" + std::to_string(count - done) + ") answered " + std::to_string(length) +
               " bytes";
      }
      std::memcpy(out + done, view.buf, length);
      PyBuffer_Release(&view);
      if (length == 0) return std::string();
      done += length;
    }
    return std::nullopt;
  } catch (py::error_already_set& raised) {
    // The exception is reported in words (its first line: no traceback); Python's error
    // indicator stays clear.
    std::string what = raised.what();
    what = what.substr(0, what.find('\n'));
    return "the file object raised " + what;
  } catch (const std::exception& failed) {
    return std::string("reading the file object failed: ") + failed.what();
  }
}

std::optional<python_problem> last_python_problem() { return thread_problem; }

std::optional<std::string> python_problem_at(const zel_host::read_failure& failure) {
  for (const std::optional<python_problem>* problem : {&first_thread_problem, &thread_problem}) {
    if (*problem && (*problem)->failure.path == failure.path &&
        (*problem)->failure.offset == failure.offset) {
      return (*problem)->what;
    }
  }
  return std::nullopt;
}

void forget_python_problem() {
  thread_problem.reset();
  first_thread_problem.reset();
}

zel_host::image_source python_file_source(std::shared_ptr<python_file> file) {
  const std::string name = file->name();
  return {name, [file](zel_host::read_failure_log* failures) -> zel_host::owned<zel::rwb> {
            return zel_host::own<zel::rwb>(new python_stream(file, failures));
          }};
}

}  // namespace zel_python
