#include "host/io/remote/readahead_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/io/read_windows.hpp"

namespace zel_host {

namespace {

// Streams followed at once: a reader of the data and one of the table, twice over.
constexpr std::size_t most_streams = 4;

// Lanes beyond these get no thread: more fetches at once than this fill no link better.
constexpr std::size_t most_lanes = 64;

// A stream's reads land within this many smallest fetches of its last read at least, so
// that readers on several threads, each a little ahead of the others, stay one stream.
constexpr std::uint64_t least_reach_in_fetches = 16;

// Copies up to this size are made with the lock held: shorter than taking it twice more.
constexpr std::uint64_t copy_under_lock = 4096;

// The window a stream starts with, in smallest fetches.
constexpr std::uint64_t first_window_in_fetches = 4;

readahead_settings checked(readahead_settings settings) {
  if (settings.smallest_fetch == 0 || settings.smallest_fetch > settings.largest_fetch ||
      settings.largest_fetch > settings.memory_bound ||
      settings.largest_window > settings.memory_bound) {
    throw std::invalid_argument(
        "the read-ahead settings want 0 < smallest fetch <= largest fetch <= memory bound "
        "and a largest window within the memory bound");
  }
  return settings;
}

}  // namespace

struct readahead_cache::piece {
  enum class state { queued, fetching, ready, failed };
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t position = read_plan::nowhere;  // of its first byte along the plan
  state status = state::queued;
  std::uint64_t stream = 0;        // the stream it was fetched for; 0 for none
  bool ahead = false;              // fetched ahead, not for a read waiting
  std::uint64_t bytes_copied = 0;  // out of it, repeats counted
  std::uint64_t last_used = 0;     // from `clock`
  unsigned pinned = 0;             // reads that wait for it or copy out of it unlocked
  std::chrono::steady_clock::time_point ready_at{};
  bool sat_idle = false;  // ready a round trip or more before its first read
  bounded_buffers::buffer buffer;
  range_failure failure;

  std::uint64_t end() const { return start + length; }
  bool read_whole() const { return bytes_copied >= length; }
};

struct readahead_cache::stream {
  std::uint64_t id = 0;
  std::uint64_t last_start = 0;  // positions along the plan: of the last read's first byte,
  std::uint64_t read_end = 0;    // after the furthest byte read,
  std::uint64_t wanted = 0;      // after the last byte that reads under way want,
  std::uint64_t fetched_to = 0;  // and up to where fetches ahead were made
  std::uint64_t window = 0;      // 0 until a second read lands in it
  std::uint64_t grown_at = 0;    // fetched_to when the window last grew
  std::uint64_t unwaited = 0;    // bytes read without a wait since the last wait or shrink
  std::uint64_t last_used = 0;   // from `clock`
  std::uint64_t reading_ahead_since = 0;  // from `clock`: when its window was first set
};

readahead_cache::readahead_cache(std::unique_ptr<range_source> source, readahead_settings settings)
    : identity(read_windows::new_owner()),
      length(source->size()),
      settings(checked(settings)),
      first_window(
          std::min(settings.largest_window, first_window_in_fetches * settings.smallest_fetch)),
      source(std::move(source)),
      plan(length),
      buffers(settings.memory_bound, settings.smallest_fetch) {
  more_lanes_wanted = !settings.open_lanes_once_reads_wait;
  streams.reserve(most_streams);
  counts.lanes_open = 1;
  const std::size_t lane_count =
      std::min(std::max<std::size_t>(this->source->lanes(), 1), most_lanes);
  lanes_to_open = lane_count;
  try {
    for (std::size_t lane = 0; lane < lane_count; ++lane) {
      lanes.emplace_back([this, lane] { run_lane(lane); });
    }
  } catch (...) {
    close();
    throw;
  }
}

readahead_cache::~readahead_cache() { close(); }

void readahead_cache::close() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;  // closed, or being closed by another thread
    stopping = true;
  }
  work_changed.notify_all();
  lanes_wanted.notify_all();
  for (std::thread& lane : lanes) lane.join();
  lanes.clear();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    for (auto held = pieces.begin(); held != pieces.end();) {
      piece& waiting = *(held++)->second;
      if (waiting.status != piece::state::queued) continue;
      waiting.status = piece::state::failed;
      waiting.failure.error_number = ESHUTDOWN;
      forget(waiting);
    }
    queued_count = 0;
  }
  pieces_changed.notify_all();
  source.reset();  // no lane calls it any more
}

void readahead_cache::set_plan(std::vector<byte_range> ranges) {
  read_plan next(std::move(ranges), length);
  const std::lock_guard<std::mutex> lock(mutex);
  plan = std::move(next);
  // Streams are positions along the old plan.
  streams.clear();
  for (auto& [start, held] : pieces) held->position = plan.locate(start).position;
}

readahead_statistics readahead_cache::statistics() const {
  const std::lock_guard<std::mutex> lock(mutex);
  readahead_statistics now = counts;
  now.bytes_held = buffers.held();
  now.peak_bytes_held = buffers.peak();
  now.window = 0;
  for (const stream& followed : streams) {
    if (followed.id == last_stream) now.window = followed.window;
  }
  return now;
}

readahead_cache::piece_pointer readahead_cache::piece_at(std::uint64_t offset) const {
  auto after = pieces.upper_bound(offset);
  if (after == pieces.begin()) return nullptr;
  const piece_pointer& candidate = std::prev(after)->second;
  return offset < candidate->end() ? candidate : nullptr;
}

std::uint64_t readahead_cache::next_piece_start(std::uint64_t offset) const {
  auto after = pieces.upper_bound(offset);
  return after == pieces.end() ? length : after->first;
}

std::uint64_t readahead_cache::previous_piece_end(std::uint64_t offset) const {
  auto after = pieces.upper_bound(offset);
  return after == pieces.begin() ? 0 : std::prev(after)->second->end();
}

std::uint64_t readahead_cache::reach(const stream& followed) const {
  return std::max(followed.window, least_reach_in_fetches * settings.smallest_fetch);
}

readahead_cache::stream* readahead_cache::follow(std::uint64_t position, std::uint64_t count) {
  if (position == read_plan::nowhere) return nullptr;
  stream* nearest = nullptr;
  std::uint64_t nearest_distance = 0;
  for (stream& candidate : streams) {
    const std::uint64_t within = reach(candidate);
    const std::uint64_t low = candidate.read_end > within ? candidate.read_end - within : 0;
    const std::uint64_t high = std::max(candidate.fetched_to, candidate.read_end) + within;
    if (position < low || position > high) continue;
    const std::uint64_t distance = position > candidate.read_end ? position - candidate.read_end
                                                                 : candidate.read_end - position;
    if (nearest == nullptr || distance < nearest_distance) {
      nearest = &candidate;
      nearest_distance = distance;
    }
  }
  if (nearest == nullptr) {
    if (streams.size() < most_streams) {
      nearest = &streams.emplace_back();
    } else {
      nearest = &*std::min_element(
          streams.begin(), streams.end(),
          [](const stream& a, const stream& b) { return a.last_used < b.last_used; });
    }
    *nearest = stream();
    nearest->id = ++streams_made;
    nearest->last_start = nearest->read_end = nearest->fetched_to = position;
  } else if (nearest->window == 0 && position > nearest->last_start) {
    // A second read, going forward: the stream reads ahead from now on.
    nearest->window = first_window;
    nearest->reading_ahead_since = clock + 1;
    nearest->grown_at = std::max(nearest->fetched_to, nearest->read_end);
  }
  nearest->last_start = position;
  nearest->wanted = std::max(nearest->wanted, position + count);
  nearest->last_used = ++clock;
  last_stream = nearest->id;
  return nearest;
}

const readahead_cache::stream* readahead_cache::find_stream(std::uint64_t stream_id) const {
  for (const stream& followed : streams) {
    if (followed.id == stream_id) return &followed;
  }
  return nullptr;
}

void readahead_cache::note_wait(stream* followed, const piece& awaited) {
  if (followed == nullptr || followed->window == 0) return;
  followed->unwaited = 0;
  if (awaited.position == read_plan::nowhere || awaited.position < followed->grown_at) return;
  followed->window = std::min(4 * followed->window, settings.largest_window);
  followed->grown_at = std::max(followed->fetched_to, followed->read_end);
  counts.widest_window = std::max(counts.widest_window, followed->window);
}

void readahead_cache::note_no_wait(stream* followed, std::uint64_t count) {
  if (followed == nullptr || followed->window == 0) return;
  followed->unwaited += count;
  if (followed->unwaited < followed->window) return;
  followed->window = std::max(first_window, followed->window - followed->window / 4);
  followed->unwaited = 0;
}

std::uint64_t readahead_cache::fetch_size(const stream* followed) const {
  const std::uint64_t window = followed != nullptr ? followed->window : 0;
  // Lanes not open yet count, so that fetches do not start large only to shrink.
  const std::uint64_t share = window / (more_lanes_wanted ? counts.lanes_open : lanes_to_open);
  const std::uint64_t grains = share / settings.smallest_fetch * settings.smallest_fetch;
  return std::clamp(grains, settings.smallest_fetch, settings.largest_fetch);
}

std::uint64_t readahead_cache::soft_bound() const {
  std::uint64_t widest = first_window;
  for (const stream& followed : streams) widest = std::max(widest, followed.window);
  return std::min(settings.memory_bound, widest + 2 * settings.largest_fetch);
}

bool readahead_cache::let_go_until_fits(std::uint64_t bytes, std::uint64_t limit, int most_rank,
                                        const stream* wanting) {
  while (!buffers.fits(bytes, limit)) {
    // The rank of each piece that may go (lower goes first), and among equals the least
    // recently used, or for unread pieces ahead the furthest along the plan. A stream
    // not read since the one that wants room began reading ahead counts as gone: a
    // reader that moved on (nbdcopy takes the next 128 MiB of the disk) leaves pieces
    // that would otherwise keep the new stream from reading ahead, while streams read
    // in turn (a table and the data) keep theirs.
    piece* victim = nullptr;
    int victim_rank = 0;
    for (const auto& [start, candidate] : pieces) {
      if (candidate->status != piece::state::ready || candidate->pinned != 0) continue;
      const stream* const owner = find_stream(candidate->stream);
      int rank = 0;
      if (candidate->read_whole()) {
        rank = 0;
      } else if (owner == nullptr || (wanting != nullptr && wanting->window > 0 &&
                                      owner->last_used < wanting->reading_ahead_since)) {
        rank = 1;
      } else if (candidate->bytes_copied > 0) {
        rank = 2;
      } else {
        rank = 3;
      }
      if (rank > most_rank) continue;
      bool better = victim == nullptr || rank < victim_rank;
      if (victim != nullptr && rank == victim_rank) {
        better = rank == 3 ? candidate->position > victim->position
                           : candidate->last_used < victim->last_used;
      }
      if (better) {
        victim = candidate.get();
        victim_rank = rank;
      }
    }
    if (victim == nullptr) return false;
    forget(*victim);
  }
  return true;
}

std::uint64_t readahead_cache::make_room(std::uint64_t bytes, drop may_drop,
                                         std::uint64_t stream_id) {
  const stream* const wanting = find_stream(stream_id);
  // Memory follows the windows: within them (and two largest fetches) pieces already
  // read give way before new memory is asked for, so that a source that keeps up with
  // a small window (a local file) is read through little memory, used again and again.
  const std::uint64_t soft = soft_bound();
  if (let_go_until_fits(bytes, soft, 1, wanting)) return soft;
  if (may_drop == drop::for_ahead) return 0;
  return let_go_until_fits(bytes, settings.memory_bound, 3, wanting) ? settings.memory_bound : 0;
}

void readahead_cache::forget(const piece& gone) {
  auto found = pieces.find(gone.start);
  if (found == pieces.end() || found->second.get() != &gone) return;
  piece_pointer held = std::move(found->second);
  pieces.erase(found);
  buffers.give_back(std::move(held->buffer));
}

readahead_cache::piece_pointer readahead_cache::make_piece(std::uint64_t start, std::uint64_t bytes,
                                                           drop may_drop, std::uint64_t stream_id) {
  const std::uint64_t limit = make_room(bytes, may_drop, stream_id);
  if (limit == 0) return nullptr;
  auto made = std::make_shared<piece>();
  made->start = start;
  made->length = bytes;
  made->stream = stream_id;
  made->ahead = may_drop == drop::for_ahead;
  made->last_used = ++clock;
  made->buffer = buffers.take(bytes, limit);
  if (!made->buffer.bytes) return nullptr;
  made->position = plan.locate(start).position;
  try {
    pieces.emplace(start, made);
  } catch (...) {
    buffers.give_back(std::move(made->buffer));
    throw;
  }
  return made;
}

readahead_cache::piece_pointer readahead_cache::fetch_for_read(std::uint64_t offset,
                                                               const stream* followed) {
  const read_plan::place where = plan.locate(offset);
  const std::uint64_t grain = settings.smallest_fetch;
  const std::uint64_t start =
      std::max({offset - offset % grain, where.begin, previous_piece_end(offset)});
  const std::uint64_t end =
      std::min({start + fetch_size(followed), where.end, next_piece_start(offset)});
  piece_pointer made =
      make_piece(start, end - start, drop::for_read, followed != nullptr ? followed->id : 0);
  if (made != nullptr) {
    ++queued_count;
    work_changed.notify_one();
  }
  return made;
}

readahead_cache::piece_pointer readahead_cache::oldest_queued() const {
  if (queued_count == 0) return nullptr;
  piece_pointer oldest;
  for (const auto& [start, candidate] : pieces) {
    if (candidate->status == piece::state::queued &&
        (oldest == nullptr || candidate->last_used < oldest->last_used)) {
      oldest = candidate;
    }
  }
  return oldest;
}

readahead_cache::piece_pointer readahead_cache::next_fetch_ahead() {
  if (settings.largest_window == 0 || plan.length() == 0) return nullptr;
  // The stream due a fetch whose window is the emptiest. A stream that does not read
  // ahead yet still fetches what reads under way want, so that a large read waits for
  // its pieces once, not one after another.
  stream* emptiest = nullptr;
  double emptiest_fill = 0;
  for (stream& followed : streams) {
    followed.fetched_to = std::max(followed.fetched_to, followed.read_end);
    // Past what is held or being fetched already.
    while (followed.fetched_to < plan.length()) {
      const read_plan::stretch here = plan.at(followed.fetched_to);
      const piece_pointer holder = piece_at(here.offset);
      if (holder == nullptr) break;
      followed.fetched_to += std::min(holder->end(), here.range_end) - here.offset;
    }
    const std::uint64_t target = std::max(followed.read_end + followed.window, followed.wanted);
    if (followed.fetched_to >= plan.length() || followed.fetched_to >= target) continue;
    const double fill = static_cast<double>(followed.fetched_to - followed.read_end) /
                        static_cast<double>(target - followed.read_end);
    if (emptiest == nullptr || fill < emptiest_fill) {
      emptiest = &followed;
      emptiest_fill = fill;
    }
  }
  if (emptiest == nullptr) return nullptr;
  const read_plan::stretch here = plan.at(emptiest->fetched_to);
  const std::uint64_t bytes = std::min({fetch_size(emptiest), here.range_end - here.offset,
                                        next_piece_start(here.offset) - here.offset});
  // Without room, nothing: the fetches of other streams would want room as much.
  piece_pointer made = make_piece(here.offset, bytes, drop::for_ahead, emptiest->id);
  if (made == nullptr) return nullptr;
  made->status = piece::state::fetching;
  emptiest->fetched_to += bytes;
  return made;
}

void readahead_cache::run_lane(std::size_t lane) {
  if (lane > 0) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      lanes_wanted.wait(lock, [this] { return stopping || more_lanes_wanted; });
      if (stopping) return;
    }
    std::optional<range_failure> refused;
    try {
      refused = source->open_lane(lane);
    } catch (const std::exception& error) {
      refused = range_failure{EIO, error.what()};
    }
    if (refused) return;
    const std::lock_guard<std::mutex> lock(mutex);
    ++counts.lanes_open;
  }
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    piece_pointer next = oldest_queued();
    if (next != nullptr) {
      --queued_count;
      next->status = piece::state::fetching;
    } else {
      try {
        next = next_fetch_ahead();
      } catch (const std::bad_alloc&) {
        // No fetch ahead for want of memory: the next event tries again.
      }
    }
    if (next == nullptr) {
      work_changed.wait(lock);
      continue;
    }
    // Passed on: another idle lane looks for more work, and if it finds some, passes it
    // on again. Reads and fetches then wake one lane each instead of all of them.
    work_changed.notify_one();
    lock.unlock();
    std::optional<range_failure> failed;
    const auto fetch_began = std::chrono::steady_clock::now();
    try {
      failed = source->fetch(lane, next->buffer.bytes.get(), next->length, next->start);
    } catch (const std::exception& error) {
      failed = range_failure{EIO, error.what()};
    }
    const auto fetch_ended = std::chrono::steady_clock::now();
    lock.lock();
    next->last_used = ++clock;
    if (failed) {
      if (failed->error_number <= 0) failed->error_number = EIO;
      next->status = piece::state::failed;
      next->failure = std::move(*failed);
      forget(*next);  // room for another fetch, which this lane looks for next
      ++counts.failed_fetches;
    } else {
      next->status = piece::state::ready;
      next->ready_at = fetch_ended;
      quickest_fetch = std::min(quickest_fetch, fetch_ended - fetch_began);
      ++counts.fetches;
      counts.bytes_fetched += next->length;
    }
    pieces_changed.notify_all();
  }
}

int readahead_cache::read(std::uint64_t offset, void* buffer, std::uint64_t count,
                          std::uint64_t& failed_at, range_failure& failure) {
  if (count == 0) return 0;
  std::unique_lock<std::mutex> lock(mutex);
  std::uint64_t at = offset;
  int answer = 0;
  if (closed) {
    answer = failure.error_number = ESHUTDOWN;
    failure.reason.clear();
  } else {
    try {
      answer = read_locked(lock, offset, static_cast<unsigned char*>(buffer), count, at, failure);
    } catch (const std::bad_alloc&) {
      answer = failure.error_number = ENOMEM;
      failure.reason.clear();
    }
  }
  if (answer != 0) failed_at = at;
  return answer;
}

int readahead_cache::read_locked(std::unique_lock<std::mutex>& lock, std::uint64_t offset,
                                 unsigned char* out, std::uint64_t count, std::uint64_t& at,
                                 range_failure& failure) {
  ++counts.reads;
  const stream* landed = follow(plan.locate(offset).position, count);
  const std::uint64_t stream_id = landed != nullptr ? landed->id : 0;
  // Lanes waiting for work may now have some ahead of this read.
  if (landed != nullptr && (landed->window > 0 || landed->wanted > landed->fetched_to)) {
    work_changed.notify_one();
  }
  // The stream may give way to another while this read waits: look it up each time.
  auto own_stream = [this, stream_id]() -> stream* {
    for (stream& followed : streams) {
      if (followed.id == stream_id) return &followed;
    }
    return nullptr;
  };
  bool waited = false;
  bool waited_long = false;      // as long as a wait that widens the window
  std::uint64_t idle_bytes = 0;  // out of pieces that sat idle
  const std::uint64_t end = offset + count;
  while (at < end) {
    piece_pointer holder = piece_at(at);
    if (holder == nullptr) {
      if (stopping) {  // no lane would take the fetch
        failure.error_number = ESHUTDOWN;
        failure.reason.clear();
        return ESHUTDOWN;
      }
      holder = fetch_for_read(at, own_stream());
      if (holder == nullptr) {  // no room yet: wait for reads to let go of pieces
        pieces_changed.wait(lock);
        continue;
      }
    }
    if (holder->status == piece::state::queued || holder->status == piece::state::fetching) {
      if (!waited) ++counts.reads_that_waited;
      waited = true;
      ++holder->pinned;
      const auto began = std::chrono::steady_clock::now();
      pieces_changed.wait(lock, [&holder] {
        return holder->status == piece::state::ready || holder->status == piece::state::failed;
      });
      --holder->pinned;
      if (std::chrono::steady_clock::now() - began >= settings.least_wait_to_grow &&
          quickest_fetch >= settings.least_wait_to_grow) {
        note_wait(own_stream(), *holder);
        waited_long = true;
        if (!more_lanes_wanted) {
          more_lanes_wanted = true;
          lanes_wanted.notify_all();
        }
      }
    }
    if (holder->status == piece::state::failed) {
      // A fetch made ahead was nobody's: the bytes are fetched again for this read.
      if (holder->ahead) continue;
      at = std::max(holder->start, offset);
      failure = holder->failure;
      return failure.error_number;
    }
    const std::uint64_t bytes = std::min(end, holder->end()) - at;
    const unsigned char* from = holder->buffer.bytes.get() + (at - holder->start);
    if (bytes <= copy_under_lock) {
      std::memcpy(out, from, bytes);
    } else {
      // A long copy runs unlocked; the piece stays while it is pinned.
      ++holder->pinned;
      lock.unlock();
      std::memcpy(out, from, bytes);
      lock.lock();
      --holder->pinned;
    }
    if (holder->bytes_copied == 0) {
      holder->sat_idle = std::chrono::steady_clock::now() - holder->ready_at >= quickest_fetch;
    }
    if (holder->sat_idle) idle_bytes += bytes;
    holder->bytes_copied += bytes;
    holder->last_used = ++clock;
    at += bytes;
    out += bytes;
    if (stream* followed = own_stream();
        followed != nullptr && holder->position != read_plan::nowhere) {
      followed->read_end = std::max(followed->read_end, holder->position + (at - holder->start));
    }
  }
  if (!waited_long) note_no_wait(own_stream(), idle_bytes);
  // The window moved on, and pieces may have become free to go.
  work_changed.notify_one();
  pieces_changed.notify_all();
  return 0;
}

}  // namespace zel_host
