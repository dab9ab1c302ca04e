// Why a read of a host file stream failed. A module that reads a host stream learns
// only `false`; these records let the host that owns the stream say what the system
// said: which file, at which byte, and the reason.
//
// A file stream records a failure where the system refused bytes that lie within the
// file as it was opened: a read error (EIO from a failing disk, ENOTCONN from a vanished
// FUSE mount, ...) or a file that has become shorter. A read that asks for bytes past
// the end of the file as opened is refused without a record: that is the caller's
// mistake (a damaged image pointing outside its file), not the file's.
//
// Each failure goes to two places:
// - the calling thread's last failure (last_read_failure()): the module calls its host
//   streams on the thread that called it, so right after a read of a virtual disk
//   answered false, that thread's last failure says why;
// - the read_failure_log of the stream's set, when the host gave it one: every file of
//   the set, whichever thread read it, for reports over many files (the probes during a
//   module's open() read each file once).
#ifndef ZEL_HOST_IO_READ_FAILURE_HPP
#define ZEL_HOST_IO_READ_FAILURE_HPP

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zel_host {

struct read_failure {
  std::string path;            // the file as named to file_stream::open(), or a URL
  std::uint64_t offset = 0;    // the first byte of the file that could not be read
  int error_number = 0;        // the system's errno; 0 when the file ended early
  std::uint64_t file_end = 0;  // with error_number 0: the file's size when it failed
  // Words of the source when the errno alone says too little (a web server's answer,
  // "the server answered 500 Internal Server Error"); empty for a file.
  std::string detail;

  // The detail when there is one, else "Input/output error", or "the file ends at byte
  // 1024".
  std::string reason() const;
};

// The one text for a failed read of a file, in every host's messages: "reading 'b.vhd'
// failed at byte 1024: Input/output error". A host that was reading something else
// through the file (a virtual disk, its partition table) names that first and gives this
// as the cause: "reading disk 2 ('b.vhd') failed at byte offset 512 of 8388608: reading
// 'b.vhd' failed at byte 1024: Input/output error".
std::string describe(const read_failure& failure);

// The last read failure of a file stream on the calling thread since the thread began
// or since forget_read_failure(); none when there was none.
std::optional<read_failure> last_read_failure();
void forget_read_failure();

// The first failure of each file of a set, recorded from any thread. Safe to use from
// several threads at once. It must outlive the streams that record into it.
class read_failure_log {
 public:
  // Keeps `failure` unless one of the same path is kept already.
  void record(const read_failure& failure);
  // The failure kept for `path`, if any.
  std::optional<read_failure> failure_of(const std::string& path) const;

 private:
  mutable std::mutex mutex;
  std::vector<read_failure> failures;
};

// For file streams: records `failure` as the thread's last and, when `log` is not
// null, in `log`. Throws nothing; a record that cannot be stored for want of memory is
// dropped.
void record_read_failure(const read_failure& failure, read_failure_log* log) noexcept;

}  // namespace zel_host

#endif  // ZEL_HOST_IO_READ_FAILURE_HPP
