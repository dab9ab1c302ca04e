// zel host interfaces: the root of every object that crosses the module boundary.
//
// Threads: every object is called from one thread at a time. A module creates no
// threads of its own and takes no locks.
//
// Destruction: objects end only through their own destroy(), which frees them with
// the allocator of the side that made them. Nobody deletes an object through an
// interface pointer: the destructors are protected and not virtual on purpose.
//
// Layout: the interfaces hold no data, and the order of their virtual operations is
// the order of their virtual tables, on which both sides rely. Never reorder, insert
// or remove an operation; a derived interface appends its operations after its base's.
#ifndef ZEL_DESTROYABLE_HPP
#define ZEL_DESTROYABLE_HPP

namespace zel {

class destroyable {
 public:
  // Releases everything the object holds and frees it. No call on the object may
  // follow, destroy() included.
  virtual void destroy() = 0;

 protected:
  destroyable() = default;
  destroyable(const destroyable&) = default;
  destroyable& operator=(const destroyable&) = default;
  ~destroyable() = default;
};

}  // namespace zel

#endif  // ZEL_DESTROYABLE_HPP
