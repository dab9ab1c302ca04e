// The virtual disk streams of one NBD connection.
#ifndef ZEL_NBDKIT_STREAM_POOL_HPP
#define ZEL_NBDKIT_STREAM_POOL_HPP

#include <cstddef>
#include <mutex>
#include <vector>

#include "host/owned.hpp"
#include "served_disks.hpp"

// nbdkit serves the requests of one connection on several threads at once, and a stream
// takes calls from one thread at a time: each request borrows a stream of its own and
// gives it back when done. The pool makes a stream only when all of its streams are
// lent, so it grows to the number of requests that ran at once and no further.
//
// Threads: borrow() may be called from any thread. The pool must not outlive `disks`,
// and every borrowed stream must have been given back before the pool goes.
class stream_pool {
 public:
  // A stream lent to one request, given back to the pool on destruction.
  class borrowed {
   public:
    borrowed(stream_pool& pool, zel_host::owned<zel::rwb> stream)
        : pool(pool), stream(std::move(stream)) {}
    ~borrowed() { pool.give_back(std::move(stream)); }
    borrowed(const borrowed&) = delete;
    borrowed& operator=(const borrowed&) = delete;

    zel::rwb& operator*() const { return *stream; }
    zel::rwb* operator->() const { return stream.get(); }

   private:
    stream_pool& pool;
    zel_host::owned<zel::rwb> stream;
  };

  // Serves disk `disk` of `disks` and opens its first stream at once, so that a
  // connection that cannot have one fails when it opens. Throws what
  // served_disks::open_stream() throws.
  stream_pool(const served_disks& disks, std::size_t disk);

  std::size_t disk() const { return served; }

  // A free stream, or a new one when none is free. Throws what
  // served_disks::open_stream() throws, or std::bad_alloc.
  borrowed borrow();

 private:
  void give_back(zel_host::owned<zel::rwb> stream) noexcept;

  const served_disks& disks;
  const std::size_t served;
  std::mutex free_streams_mutex;
  std::vector<zel_host::owned<zel::rwb>> free_streams;  // with room for every stream made
};

#endif  // ZEL_NBDKIT_STREAM_POOL_HPP
