/*
 * Keeps the reason for a failed read in two places: a thread-local slot that each new failure
 * overwrites, and a mutex-guarded list that keeps the first failure of each path.
 * record_read_failure() feeds both, last_read_failure() and failure_of() hand out copies, and
 * describe() puts a record into words through reason().
 */
#include "host/io/read_failure.hpp"

#include <cstring>

namespace zel_host {

namespace {

thread_local std::optional<read_failure> thread_failure;

}  // namespace

std::string read_failure::reason() const {
  if (!detail.empty()) return detail;
  if (error_number != 0) return std::strerror(error_number);
  return "the file ends at byte " + std::to_string(file_end);
}

std::string describe(const read_failure& failure) {
  return "reading '" + failure.path + "' failed at byte " + std::to_string(failure.offset) + ": " +
         failure.reason();
}

std::optional<read_failure> last_read_failure() { return thread_failure; }

void forget_read_failure() { thread_failure.reset(); }

void read_failure_log::record(const read_failure& failure) {
  const std::lock_guard<std::mutex> lock(mutex);
  for (const read_failure& kept : failures) {
    if (kept.path == failure.path) return;
  }
  failures.push_back(failure);
}

std::optional<read_failure> read_failure_log::failure_of(const std::string& path) const {
  const std::lock_guard<std::mutex> lock(mutex);
  for (const read_failure& kept : failures) {
    if (kept.path == path) return kept;
  }
  return std::nullopt;
}

void record_read_failure(const read_failure& failure, read_failure_log* log) noexcept {
  try {
    // Set before the log is tried, so that running out of memory in the log still leaves the
    // thread its reason.
    thread_failure = failure;
    if (log != nullptr) log->record(failure);
  } catch (...) {
    // Out of memory: the read still answers false, only its reason is lost.
  }
}

}  // namespace zel_host
