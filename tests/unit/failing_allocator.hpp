// A replacement of the global operator new (every form) that fails on request, for
// running code with memory exhausted at a chosen allocation. Only allocations made
// while armed are counted; the test framework's own allocations before and after are
// left alone. Single-threaded use only.
#ifndef ZEL_TESTS_UNIT_FAILING_ALLOCATOR_HPP
#define ZEL_TESTS_UNIT_FAILING_ALLOCATOR_HPP

#include <cstddef>

namespace test {

// Counts allocations from now on: the one with index `index` (0 = the next) raises
// std::bad_alloc, and with `every_later` so does every allocation after it.
void arm_allocation_failure(std::size_t index, bool every_later);

// Stops counting and failing. Returns how many allocations failed since arming.
std::size_t disarm_allocations();

// Allocations in this scope are neither counted nor failed: the test's own
// bookkeeping while armed.
class uncounted_allocations {
 public:
  uncounted_allocations();
  ~uncounted_allocations();
  uncounted_allocations(const uncounted_allocations&) = delete;
  uncounted_allocations& operator=(const uncounted_allocations&) = delete;
};

}  // namespace test

#endif  // ZEL_TESTS_UNIT_FAILING_ALLOCATOR_HPP
