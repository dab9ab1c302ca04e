// How the module holds the host objects that it owns.
#ifndef ZEL_PLUGINS_VHD_SHARED_HANDLE_HPP
#define ZEL_PLUGINS_VHD_SHARED_HANDLE_HPP

#include <boost/shared_ptr.hpp>
#include <exception>

#include "zel/destroyable.hpp"

// Deleter of every shared handle: ends a host object through its own destroy(), since
// the host freed it with its own allocator. A null pointer is left alone.
struct delete_destroyable {
  void operator()(zel::destroyable* object) const {
    if (object != nullptr) object->destroy();
  }
};

// A host object shared by the module's records. Copies share one reference count,
// changed atomically, and the object is destroyed exactly once, when the last copy
// goes. A handle may hold null.
template <class T>
using shared_handle = boost::shared_ptr<T>;

// Takes ownership of `object` (null allowed). If the handle's bookkeeping cannot be
// allocated, the object is destroyed at once and std::bad_alloc reaches the caller.
template <class T>
shared_handle<T> make_handle(T* object) {
  return shared_handle<T>(object, delete_destroyable());
}

// Raised when a host object that the module requires is null.
class destroyable_ptr_null : public std::exception {
 public:
  const char* what() const noexcept override { return "zel pointer is null"; }
};

#endif  // ZEL_PLUGINS_VHD_SHARED_HANDLE_HPP
