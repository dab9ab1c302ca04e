// Sole ownership of an object that crosses the module boundary.
#ifndef ZEL_HOST_OWNED_HPP
#define ZEL_HOST_OWNED_HPP

#include <memory>

#include "zel/destroyable.hpp"

namespace zel_host {

// Ends an object through its own destroy(): it was made, and is freed, by the side
// (host or module) that created it.
struct destroy_object {
  void operator()(zel::destroyable* object) const noexcept { object->destroy(); }
};

// Owns one zel object and destroys it exactly once. release() hands the object on,
// for example to a module's open(), which takes ownership of its open_info.
template <class T>
using owned = std::unique_ptr<T, destroy_object>;

// Takes ownership of `object` (null gives an empty owner).
template <class T>
owned<T> own(T* object) {
  return owned<T>(object);
}

}  // namespace zel_host

#endif  // ZEL_HOST_OWNED_HPP
