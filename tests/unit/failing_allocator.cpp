// Every form of the global operator new and delete, over malloc and free. They are
// replaced together so that each block is freed by the same family that allocated it
// (also under AddressSanitizer, whose own operators these take precedence over).
#include "failing_allocator.hpp"

#include <cstdlib>
#include <new>

namespace {

// The fields keep this order because arm_allocation_failure fills them by position.
struct allocation_state {
  bool armed = false;
  bool every_later = false;
  // Counted allocations still to be let through before the first failure.
  std::size_t countdown = 0;
  // Failures since arming; above zero it also tells must_fail that the chosen allocation has
  // passed.
  std::size_t failures = 0;
  // A depth and not a flag, so that uncounted_allocations scopes can be nested.
  int uncounted = 0;
};

// Its initial values are constants, so it is ready before any constructor of a global object
// allocates.
allocation_state state;

// True when the allocation being made now must fail.
bool must_fail() {
  // Armed with index 2 and every_later false, the first two allocations take countdown from 2 to 0
  // and succeed, the third fails, and later ones succeed because failures is then 1. Uncounted
  // allocations return here before they can touch the countdown.
  if (!state.armed || state.uncounted > 0) return false;
  if (state.failures > 0) return state.every_later;
  if (state.countdown > 0) {
    --state.countdown;
    return false;
  }
  return true;
}

void* allocate(std::size_t size) {
  if (must_fail()) {
    // must_fail only decides; the caller records the failure, and has to do so before throwing, or
    // the next allocation would fail as the first one again.
    ++state.failures;
    throw std::bad_alloc();
  }
  // malloc may answer null for size 0, while operator new must give a real block, so at least one
  // byte is requested. Memory that truly runs out raises too, but is not added to failures.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* allocate(std::size_t size, std::align_val_t alignment) {
  if (must_fail()) {
    ++state.failures;
    throw std::bad_alloc();
  }
  // For size 100 and alignment 64, (100 + 63) / 64 * 64 gives 128. Size 0 rounds to 0, and one
  // full alignment is requested instead.
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return block;
  throw std::bad_alloc();
}

// Serves the nothrow forms. They go through the same countdown, but a failure reaches the caller
// as null.
template <class... Arguments>
void* allocate_or_null(Arguments... arguments) noexcept {
  try {
    return allocate(arguments...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace test {

void arm_allocation_failure(std::size_t index, bool every_later) {
  // Starts from a clean state, with the uncounted depth back at 0, so arming belongs outside any
  // uncounted_allocations scope.
  state = allocation_state{true, every_later, index, 0, 0};
}

std::size_t disarm_allocations() {
  // The other fields stay until the next arming. A result of 0 means that the code made no more
  // than `index` counted allocations, so the chosen one was never reached.
  state.armed = false;
  return state.failures;
}

uncounted_allocations::uncounted_allocations() { ++state.uncounted; }
uncounted_allocations::~uncounted_allocations() { --state.uncounted; }

}  // namespace test

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment);
}

// free takes blocks from both malloc and aligned_alloc, so all the forms below can ignore size and
// alignment.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
