/*
 * Makes up an object's bytes from their offsets and records what is asked of the source in a log
 * shared with the test. A fetch is logged, runs the test's hooks, fills the buffer unless told to
 * fail, then is counted as finished. The hooks run without the log's mutex, so a gate can hold one
 * fetch while others proceed.
 */
#include "memory_source.hpp"

#include <stdexcept>
#include <utility>

namespace zel_test {

std::uint8_t byte_at(std::uint64_t offset) {
  // The quotient keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is 1.
  return static_cast<std::uint8_t>((offset * 7 + offset / 251) & 0xFF);
}

bool holds_object(const unsigned char* bytes, std::uint64_t count, std::uint64_t offset) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (bytes[i] != byte_at(offset + i)) return false;
  }
  return true;
}

std::vector<source_log::fetch> source_log::fetches_now() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return fetches;
}

// The condition must read the log's fields directly; calling fetches_now() or fetches_of() from it
// would lock the mutex a second time.
bool source_log::wait_until(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::seconds(10), done);
}

std::size_t source_log::fetches_of(std::uint64_t offset) const {
  const std::lock_guard<std::mutex> lock(mutex);
  std::size_t found = 0;
  for (const fetch& made : fetches) {
    if (made.offset <= offset && offset < made.offset + made.count) ++found;
  }
  return found;
}

memory_source::memory_source(source_behaviour behaviour, std::shared_ptr<source_log> log)
    : behaviour(std::move(behaviour)), log(std::move(log)) {}

memory_source::~memory_source() {
  const std::lock_guard<std::mutex> lock(log->mutex);
  log->destroyed = true;
  // True if the source is destroyed while a fetch is still running.
  log->destroyed_while_busy = log->in_flight != 0;
  log->changed.notify_all();
}

std::optional<zel_host::range_failure> memory_source::open_lane(std::size_t lane) {
  if (lane == 0 || lane >= behaviour.lanes) throw std::logic_error("open_lane() of a bad lane");
  {
    // Logged before the hook runs, so a test can see lanes that the hook is holding.
    const std::lock_guard<std::mutex> lock(log->mutex);
    log->lanes_opening.push_back(lane);
    log->changed.notify_all();
  }
  return behaviour.opening ? behaviour.opening(lane) : std::nullopt;
}

std::optional<zel_host::range_failure> memory_source::fetch(std::size_t lane, void* buffer,
                                                            std::uint64_t count,
                                                            std::uint64_t offset) {
  // Comparing the offset first keeps the subtraction from wrapping, and offset plus count is never
  // formed, as it could overflow.
  if (lane >= behaviour.lanes || count == 0 || offset > behaviour.size ||
      count > behaviour.size - offset) {
    throw std::logic_error("a fetch outside the object or of a bad lane");
  }
  {
    const std::lock_guard<std::mutex> lock(log->mutex);
    log->fetches.push_back({lane, offset, count});
    ++log->in_flight;
    log->most_in_flight = std::max(log->most_in_flight, log->in_flight);
    log->changed.notify_all();
  }
  if (behaviour.before_fetch) behaviour.before_fetch(offset, count);
  std::optional<zel_host::range_failure> failure;
  if (behaviour.failing) failure = behaviour.failing(offset, count);
  // A failed fetch leaves the buffer untouched.
  if (!failure) {
    auto* out = static_cast<unsigned char*>(buffer);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = byte_at(offset + i);
  }
  const std::lock_guard<std::mutex> lock(log->mutex);
  --log->in_flight;
  log->changed.notify_all();
  return failure;
}

void gate::pass() {
  std::unique_lock<std::mutex> lock(mutex);
  ++waiters;
  // The wait releases the mutex, so waiting() and open() can run meanwhile. Once open, the gate
  // lets later callers straight through.
  opened.wait(lock, [this] { return is_open; });
  --waiters;
}

void gate::open() {
  const std::lock_guard<std::mutex> lock(mutex);
  is_open = true;
  opened.notify_all();
}

unsigned gate::waiting() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return waiters;
}

}  // namespace zel_test
