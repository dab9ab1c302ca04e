// A bounded cache of aligned blocks of what lies below the filter (the data of the
// plugin, or of the filters between), so that the module's small reads of its host
// stream become few large reads below: a dynamic image is read one 4-byte table entry
// and one 512-byte sector at a time, and each read below may be a network round trip.
#ifndef ZEL_NBDKIT_FILTER_BLOCK_CACHE_HPP
#define ZEL_NBDKIT_FILTER_BLOCK_CACHE_HPP

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The data below is cut into blocks of block_size bytes from byte 0 (the last one may be
// shorter). A read smaller than a block is served from the cache: each block it touches
// that is not held is read below whole, in one call, into the least recently used slot;
// readers that want a block being read wait for it rather than read it again. A read of
// a block or more goes below at once, in one call, and leaves the cache as it is.
//
// Readahead (start_readahead()): when a read misses block b, or is the first to read block
// b since it was fetched ahead, while block b - 1 is held, the data is being read in
// order, and those of blocks b + 1 ... b + depth not yet held are fetched ahead by the
// readahead threads, each with a reader of its own, while the read waits only for b. A
// block that a read fetches itself before its turn comes is taken off the queue. A
// plugin that serves one request of a connection at a time (nbdkit's curl plugin) then
// has several reads running at once, one per reader, as on several connections.
//
// Memory: `slots` buffers of block_size bytes, each made at its first use, and nothing
// else that grows (blocks fetched ahead take slots like any other); the bound is
// slots * block_size.
//
// A failed read below is not kept: the read that needed it answers the errno that came
// from below, readers that waited for the same block then try it again themselves, and
// a later read of it goes below again. A block that fails to be fetched ahead is dropped
// without a word: the read that wants it fetches it itself.
//
// Threads: read() may be called from several threads at once; the reader below is then
// called from several threads at once too, on distinct blocks.
class block_cache {
 public:
  // Reads `count` bytes at `offset` below into `buffer` and answers 0, or answers the
  // errno (> 0) of the failure. The range lies within size().
  using reader = std::function<int(void* buffer, std::uint32_t count, std::uint64_t offset)>;

  // A cache over `size` bytes read with `read_below`; block_size > 0 and slots > 0.
  block_cache(std::uint64_t size, reader read_below, std::uint32_t block_size, std::size_t slots);
  // Stops the readahead threads, if any.
  ~block_cache();
  block_cache(const block_cache&) = delete;
  block_cache& operator=(const block_cache&) = delete;

  // Starts a readahead thread for each of `readers` (each called from its thread alone),
  // fetching up to `depth` blocks ahead. Called once, before reads from several threads.
  void start_readahead(std::vector<reader> readers, std::size_t depth);
  // Stops and joins the readahead threads; later misses fetch nothing ahead. The
  // readers are not called once this returns. Reads may go on meanwhile, on other
  // threads, and after.
  void stop_readahead();

  std::uint64_t size() const { return length; }
  // Names this cache's data among every cache of the process, never reused (0 for none).
  std::uint64_t id() const { return identity; }
  std::uint32_t block_size() const { return block; }
  std::size_t slot_count() const { return slots.size(); }

  // Copies bytes [offset, offset + count) into `buffer` and answers 0, or answers the
  // errno of the read below that failed and sets `failed_at` to the first byte of that
  // read. The range must lie within size(). The buffer may hold some bytes after a
  // failure. Answers ENOMEM when a slot's buffer cannot be made, with `failed_at` the
  // first byte that it could not deliver.
  int read(std::uint64_t offset, void* buffer, std::uint32_t count, std::uint64_t& failed_at);

 private:
  enum class state { empty, loading, ready };
  struct slot {
    std::uint64_t block = 0;  // which block it holds, when not empty
    state status = state::empty;
    std::uint64_t last_used = 0;  // from `clock`: the smallest is the least recently used
    unsigned readers = 0;         // threads copying out of it with the lock released
    bool fetched_ahead = false;   // by a readahead thread, and not read since
    std::uint32_t length = 0;
    std::unique_ptr<unsigned char[]> bytes;
  };

  // Copies `count` bytes from byte `in_block` of block `index` into `out`.
  int read_in_block(std::uint64_t index, std::uint32_t in_block, unsigned char* out,
                    std::uint32_t count, std::uint64_t& failed_at);
  slot* find(std::uint64_t index);
  // An empty slot, or the least recently used ready one that nobody copies from; null
  // when every slot is being read or copied from.
  slot* victim();
  // With the lock held: queues blocks after `index` to be fetched ahead when the block
  // before it is held.
  void queue_ahead(std::uint64_t index);
  // A readahead thread's loop, fetching queued blocks with `read_ahead`.
  void fetch_ahead(const reader& read_ahead);

  const std::uint64_t identity;
  const std::uint64_t length;
  const reader below;
  const std::uint32_t block;
  std::mutex mutex;
  std::condition_variable changed;  // a slot became ready, empty or free of readers
  std::vector<slot> slots;
  std::uint64_t clock = 0;

  std::condition_variable queued;  // a block to fetch ahead was queued, or stopping
  std::deque<std::uint64_t> ahead;
  std::size_t depth = 0;
  bool stopping = false;
  std::vector<reader> ahead_readers;
  std::vector<std::thread> ahead_threads;
};

#endif  // ZEL_NBDKIT_FILTER_BLOCK_CACHE_HPP
