// Reads of an object far away (range_source.hpp) served from pieces of it fetched ahead
// of the reads, so that a link with a long round trip stays full: a VHD is read one
// table entry and one sector at a time, and each fetch may cost tens of milliseconds
// before its first byte.
//
// Pieces. The cache holds pieces of the object: byte ranges fetched in one call each,
// from smallest_fetch up to largest_fetch bytes. A read copies out of the pieces that
// hold its bytes and waits for those being fetched; for bytes that no piece holds it
// queues a fetch of its own (a piece that starts at a multiple of smallest_fetch, within
// the plan range or the gap between ranges that holds the byte). Reads of any size go the
// same way: a large one waits for its pieces in turn, while read-ahead fetches the rest.
//
// Read-ahead follows a plan (read_plan.hpp; without one, the object from byte 0 on).
// Reads that go forward along the plan form a stream: a read lands in a stream when its
// position lies within reach of the stream's last read (reach: the stream's window or 16
// smallest fetches, whichever is more). A read in no stream starts a new one, which only
// fetches ahead once a second read lands in it going forward; a few streams (4) are
// followed at once, the least recently read one giving way. Each stream keeps up to its
// window of bytes fetched or being fetched ahead of its furthest read, along the plan.
//
// The window. It starts at 4 smallest fetches and grows fourfold when a read of the
// stream has to wait (least_wait_to_grow or longer) for bytes that were fetched, or not
// yet fetched, after the window last grew (so at most once per round trip), up to
// largest_window; but only over a source whose quickest fetch so far took that long
// too. A source that answers sooner has no round trip a wider window would cover: its
// reads wait behind one another's fetches (a copy with many requests under way), and a
// wider window, with the larger fetches that come with it, made them wait longer.
// Fourfold, not twofold: a copy of 128 MiB over a link of 50 ms spent most of its time
// on the round trips that took the window to what the link holds (0.54 s through the
// filter doubling, 0.50 s growing fourfold).
//
// It shrinks by a quarter each time the stream's reads have taken a whole window,
// without such a wait, out of pieces that were ready a round trip (the quickest fetch)
// or more before they were first read: fetched that far ahead, the window is wider
// than the link needs. It shrinks down to where it started. Pieces read as they come
// leave it as it is: a window that shrank whenever reads did not wait fell, over a link
// 20 ms away, from 48 to 21 MiB and grew back every 100 MiB, each time after a wait.
// Fetches ahead are the window shared among the lanes open: window / lanes, between
// smallest_fetch and largest_fetch.
//
// Memory. Buffers of memory_bound bytes at most, pieces and free buffers together
// (bounded_buffers.hpp), and nothing else that grows with the object. Pieces that may
// go, in this order: those read whole, then those of streams no longer followed or not
// read since the stream that wants room began to read ahead (least recently used
// first); for a read's own fetch also those partly read (least recently used first),
// then those fetched ahead and not yet read, the furthest along the plan first. Memory
// follows the windows: up to the widest window and two largest fetches, the first two
// kinds give way before new memory is taken; beyond it, only a read's own fetch takes
// more, up to memory_bound. A fetch ahead that finds no room waits until reads make
// some.
//
// Lanes (range_source lanes) each have a thread of the cache, made when the cache is;
// lanes beyond the first are opened by their threads, all at once, so the first read
// does not wait for them: at once, or (open_lanes_once_reads_wait) at the first wait
// that would widen a window (a read's long wait on a slow source, whether or not the
// read is in a stream), so that a source that keeps up through one lane (a local file,
// a server on loopback) is not made to serve more connections for nothing, while one
// far away opens them at the host's first read of it. Fetches that reads wait for go
// to the first free lane before any fetch ahead.
//
// Failures. A fetch that fails is not kept: the reads that wait for it fail with its
// errno and reason, and a later read fetches again. Reads waiting for a fetch ahead that
// fails go on as if it had never been made (they fetch the bytes themselves).
//
// Threads: read(), set_plan(), statistics(), size(), id() and close() may be called from
// several threads at once; reads running while the cache closes end with the bytes they
// had, or ESHUTDOWN. The destructor must not run while other calls do.
#ifndef ZEL_HOST_IO_REMOTE_READAHEAD_CACHE_HPP
#define ZEL_HOST_IO_REMOTE_READAHEAD_CACHE_HPP

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/io/remote/bounded_buffers.hpp"
#include "host/io/remote/range_source.hpp"
#include "host/io/remote/read_plan.hpp"

namespace zel_host {

struct readahead_settings {
  // Bytes of buffers held at most.
  std::uint64_t memory_bound = 64 * 1024 * 1024;
  // The largest window of one stream; at most memory_bound. 0: no read-ahead.
  std::uint64_t largest_window = 48 * 1024 * 1024;
  // Fetches are of this many bytes at least (short only at a range's end or where the
  // next piece begins) and at most. 0 < smallest_fetch <= largest_fetch <= memory_bound.
  // Each fetch costs the source a request, whatever its size: over HTTP on loopback a
  // copy of 512 MiB in fetches of 256 KiB made 2043 requests, in 2 MiB (a dynamic VHD's
  // block) 263.
  std::uint64_t smallest_fetch = 2 * 1024 * 1024;
  std::uint64_t largest_fetch = 8 * 1024 * 1024;
  // A read that waits less than this for a fetch counts as one that did not wait, and so
  // does every wait while the source's quickest fetch took less: the source keeps up,
  // and a wider window would only take memory. Over a local file (nbdkit's file
  // plugin) the quickest fetch of 2 MiB took some 0.6 ms while nbdcopy's reads, 64 under
  // way, waited up to 8 ms behind one another's fetches: windows grown on those waits to
  // 48 MiB made the copy 1.1 times slower and held 64 MiB per connection.
  std::chrono::microseconds least_wait_to_grow{1000};
  // Lanes beyond the first open once reads wait on a slow source, not at once. Over
  // HTTP on loopback, 7 more connections opened at the start made a copy some 1.1-1.2
  // times slower than one connection.
  bool open_lanes_once_reads_wait = false;
};

// How the cache has done so far, for tests, benchmarks and debug messages.
struct readahead_statistics {
  std::uint64_t bytes_held = 0;       // buffers now
  std::uint64_t peak_bytes_held = 0;  // buffers at most, ever
  std::uint64_t fetches = 0;          // fetches that succeeded
  std::uint64_t bytes_fetched = 0;    // by them
  std::uint64_t failed_fetches = 0;
  std::uint64_t reads = 0;
  std::uint64_t reads_that_waited = 0;  // for a fetch
  std::uint64_t widest_window = 0;      // of any stream, ever
  std::uint64_t window = 0;             // of the stream read last; 0 without one
  std::size_t lanes_open = 0;
};

class readahead_cache {
 public:
  // A cache over `source` (not null), which it owns from now on. Starts a thread per
  // lane; lanes beyond the first open in the background. Throws std::invalid_argument
  // for settings out of their bounds, std::system_error when threads cannot be made.
  explicit readahead_cache(std::unique_ptr<range_source> source,
                           readahead_settings settings = readahead_settings());
  // Runs close().
  ~readahead_cache();
  readahead_cache(const readahead_cache&) = delete;
  readahead_cache& operator=(const readahead_cache&) = delete;

  // Read-ahead follows `plan` from now on: ranges of the object in the order they will be
  // read (read_plan.hpp). Throws std::invalid_argument for ranges that reach past the
  // end or overlap, and keeps the plan it had.
  void set_plan(std::vector<byte_range> plan);

  // Copies bytes [offset, offset + count) of the object into `buffer` and answers 0, or
  // answers the errno (> 0) of a fetch of them that failed: `failed_at` is then the
  // first byte of the range that the fetch was for (its first byte, or `offset` when it
  // began before), the bytes before it are in `buffer`, and `failure` says why. The range
  // must lie within size(). Answers ENOMEM (and a reason) when no memory can be had for
  // a buffer, and ESHUTDOWN once the cache is closed; those two with no reason.
  int read(std::uint64_t offset, void* buffer, std::uint64_t count, std::uint64_t& failed_at,
           range_failure& failure);

  // Waits for the fetches being made, stops the lanes' threads and destroys the source;
  // the fetches queued fail with ESHUTDOWN, and so do reads from now on. Once is enough;
  // again, or at once from another thread, does nothing more.
  void close();

  std::uint64_t size() const { return length; }
  // Names this cache's bytes among every stream and cache of the process, never reused,
  // for the read windows (host/io/read_windows.hpp).
  std::uint64_t id() const { return identity; }
  readahead_statistics statistics() const;

 private:
  struct piece;
  struct stream;
  using piece_pointer = std::shared_ptr<piece>;

  // Everything below runs with the lock held.
  piece_pointer piece_at(std::uint64_t offset) const;
  std::uint64_t next_piece_start(std::uint64_t offset) const;
  std::uint64_t previous_piece_end(std::uint64_t offset) const;
  // The stream that a read at plan position `position` lands in, made or moved on;
  // null for a read in no range of the plan.
  stream* follow(std::uint64_t position, std::uint64_t count);
  std::uint64_t reach(const stream& followed) const;
  std::uint64_t fetch_size(const stream* followed) const;
  const stream* find_stream(std::uint64_t stream_id) const;
  void note_wait(stream* followed, const piece& awaited);
  void note_no_wait(stream* followed, std::uint64_t count);
  // A piece of [start, start + length) fetched for a read or ahead, for the stream
  // `stream_id` (0 for none), in a buffer from the bound once the pieces that
  // `may_drop` allows are let go; null when there is no room yet.
  enum class drop { for_ahead, for_read };
  piece_pointer make_piece(std::uint64_t start, std::uint64_t length, drop may_drop,
                           std::uint64_t stream_id);
  // Lets pieces go until a buffer of `bytes` fits, for stream `stream_id` (0 for none),
  // and answers the limit it fits within; 0 when the pieces that `may_drop` allows are
  // not enough.
  std::uint64_t make_room(std::uint64_t bytes, drop may_drop, std::uint64_t stream_id);
  // Lets pieces of rank `most_rank` or lower go until `bytes` fit within `limit`.
  bool let_go_until_fits(std::uint64_t bytes, std::uint64_t limit, int most_rank,
                         const stream* wanting);
  // The memory the windows want: the widest window and two largest fetches.
  std::uint64_t soft_bound() const;
  // The piece of a read's own fetch for the byte at `offset`, queued; null when there
  // is no room yet.
  piece_pointer fetch_for_read(std::uint64_t offset, const stream* followed);
  // The next fetch ahead of any stream, made; null when none is due or there is no room.
  piece_pointer next_fetch_ahead();
  void forget(const piece& gone);

  // read() with the lock held: 0, or the errno, with `at` the first byte not delivered
  // and, for a fetch that failed, `failure` its own. Throws std::bad_alloc.
  int read_locked(std::unique_lock<std::mutex>& lock, std::uint64_t offset, unsigned char* out,
                  std::uint64_t count, std::uint64_t& at, range_failure& failure);
  // The read's fetch queued first that no lane has taken yet, or null.
  piece_pointer oldest_queued() const;

  void run_lane(std::size_t lane);

  const std::uint64_t identity;
  const std::uint64_t length;
  const readahead_settings settings;
  const std::uint64_t first_window;
  std::unique_ptr<range_source> source;

  mutable std::mutex mutex;
  std::condition_variable pieces_changed;  // for reads: a fetch ended, room was made
  std::condition_variable work_changed;    // for lanes: a fetch queued, room, stopping
  std::condition_variable lanes_wanted;    // for lanes not open yet: wanted, stopping
  bool more_lanes_wanted = false;
  std::size_t lanes_to_open = 1;  // lanes of the source, within most_lanes
  read_plan plan;
  std::map<std::uint64_t, piece_pointer> pieces;  // by first byte; disjoint
  std::size_t queued_count = 0;                   // pieces queued, on no lane yet
  bounded_buffers buffers;
  std::vector<stream> streams;
  std::uint64_t clock = 0;  // orders uses, for least recently used
  std::uint64_t streams_made = 0;
  std::uint64_t last_stream = 0;  // the id of the stream read last
  // The source's quickest fetch so far: its round trip, as near as the cache can tell.
  std::chrono::steady_clock::duration quickest_fetch = std::chrono::steady_clock::duration::max();
  readahead_statistics counts;
  bool stopping = false;
  bool closed = false;
  std::vector<std::thread> lanes;
};

}  // namespace zel_host

#endif  // ZEL_HOST_IO_REMOTE_READAHEAD_CACHE_HPP
