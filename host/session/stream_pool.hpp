// Virtual disk streams of one disk, lent to threads that read at once.
#ifndef ZEL_HOST_SESSION_STREAM_POOL_HPP
#define ZEL_HOST_SESSION_STREAM_POOL_HPP

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "host/owned.hpp"
#include "zel/rwb.hpp"

namespace zel_host {

// A stream takes calls from one thread at a time, so each reader borrows a stream of
// its own and gives it back when its read is done. The pool makes a stream only when all
// of its streams are lent, so it grows to the number of readers that ran at once and no
// further. Making a stream of a disk reads none of its image (the module's enumerator
// only constructs the stream), so a new stream may be made while others are read.
//
// Threads: borrow() may be called from any thread, and so may the factory: the pool
// calls it with no lock held, from the borrowing thread, possibly from several at once
// (opened_set::disk_again() makes its calls on the item one thread at a time). Every
// borrowed stream must have been given back before the pool goes; the streams go with
// the pool, which must therefore not outlive what they read (the module).
class stream_pool {
 public:
  // Makes a new stream of the pool's disk, ready to be read; throws when it cannot.
  using stream_factory = std::function<owned<zel::rwb>()>;

  // A stream lent to one reader, given back to the pool on destruction.
  class borrowed {
   public:
    borrowed(stream_pool& pool, owned<zel::rwb> stream) : pool(pool), stream(std::move(stream)) {}
    ~borrowed() { pool.give_back(std::move(stream)); }
    borrowed(const borrowed&) = delete;
    borrowed& operator=(const borrowed&) = delete;

    zel::rwb& operator*() const { return *stream; }
    zel::rwb* operator->() const { return stream.get(); }

   private:
    stream_pool& pool;
    owned<zel::rwb> stream;
  };

  // Makes no stream yet: the first borrow() makes the first, so that a pool of a disk
  // that is never read costs nothing.
  explicit stream_pool(stream_factory make) : make(std::move(make)) {}

  // A free stream, or a new one when none is free. Throws what the factory throws, or
  // std::bad_alloc.
  borrowed borrow();

 private:
  void give_back(owned<zel::rwb> stream) noexcept;

  const stream_factory make;
  std::mutex free_streams_mutex;
  std::vector<owned<zel::rwb>> free_streams;  // with room for every stream made
};

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_STREAM_POOL_HPP
