// Virtual disk streams for the threads of a mount: the module's calls on one object
// must come one thread at a time, so each reading thread borrows a whole pass over the
// item's streams and gives it back when its read is done.
#ifndef ZEL_VHD_STREAM_POOL_HPP
#define ZEL_VHD_STREAM_POOL_HPP

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "host/owned.hpp"
#include "opened_images.hpp"
#include "zel/rwb.hpp"

class stream_pool {
 public:
  // Makes `passes` passes (each every disk of `opened`, in its order) up front, with
  // their unit set to 1 byte: making a pass reads the images, which must not happen
  // while other streams over them are read. Throws what opened_images::disks_again
  // throws. The pool must not outlive `opened`.
  stream_pool(const opened_images& opened, std::size_t passes);

  // One pass, lent to the thread that holds the lease until the lease ends.
  class lease {
   public:
    lease(lease&& other) noexcept : pool(other.pool), index(other.index) { other.pool = nullptr; }
    ~lease();
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    lease& operator=(lease&&) = delete;

    // The stream of disk `disk` (an index in opened_images::disks()).
    zel::rwb& disk(std::size_t disk) const { return *pool->passes[index][disk]; }

   private:
    friend class stream_pool;
    lease(stream_pool* pool, std::size_t index) : pool(pool), index(index) {}
    stream_pool* pool;
    std::size_t index;
  };

  // A free pass; waits while every pass is lent. Any thread.
  lease borrow();

 private:
  void give_back(std::size_t index);

  std::vector<std::vector<zel_host::owned<zel::rwb>>> passes;
  std::vector<std::size_t> free;  // indexes of the passes not lent
  std::mutex lock;
  std::condition_variable returned;
};

#endif  // ZEL_VHD_STREAM_POOL_HPP
