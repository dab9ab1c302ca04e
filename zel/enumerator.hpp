// zel host interfaces: a one-pass sequence of owned objects.
// See destroyable.hpp for the rules on threads and destruction.
#ifndef ZEL_ENUMERATOR_HPP
#define ZEL_ENUMERATOR_HPP

#include "zel/destroyable.hpp"

namespace zel {

template <class T>
class enumerator : public destroyable {
 public:
  // Returns the next object, or null when none is left. The caller owns a returned
  // object from then on and ends it with its destroy(); it may outlive the
  // enumerator unless that object's own interface says otherwise.
  //
  // Callers stop at the first null. Enumerators made by a module answer null again
  // on every later call.
  virtual T* next() = 0;

 protected:
  ~enumerator() = default;
};

}  // namespace zel

#endif  // ZEL_ENUMERATOR_HPP
