// zel host interfaces: an object that a host presents to its user, such as a disk.
// See destroyable.hpp for the rules on threads and destruction.
#ifndef ZEL_ITEM_HPP
#define ZEL_ITEM_HPP

#include <cstdint>

#include "zel/enumerator.hpp"
#include "zel/rwb.hpp"

namespace zel {

class item : public destroyable {
 public:
  // Returns the item's display name, a NUL-terminated text owned by the item and
  // valid until its destroy(). Never null.
  virtual const char* name() = 0;

  // Host-defined queries. An item without such properties answers a constant.
  virtual std::uint32_t query_a() = 0;
  virtual std::uint32_t query_b() = 0;

  // Returns a new enumerator of the item's streams, starting at the first stream on
  // every call, or null on failure. The caller owns the enumerator and destroys it
  // before it destroys this item; the streams it yields are owned by the caller and
  // may outlive both the enumerator and the item.
  virtual enumerator<rwb>* streams() = 0;

  // More host-defined queries; an item without such properties answers constants.
  virtual std::uint32_t query_c() = 0;
  virtual bool flag() = 0;
  virtual std::uint64_t wide_query() = 0;
  virtual std::uint32_t query_d() = 0;
  virtual std::uint32_t query_e() = 0;
  virtual std::uint32_t query_f() = 0;
  virtual std::uint32_t query_for(std::uint32_t word) = 0;
  virtual void notify() = 0;
  virtual std::uint32_t query_g() = 0;

 protected:
  ~item() = default;
};

}  // namespace zel

#endif  // ZEL_ITEM_HPP
