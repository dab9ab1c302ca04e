// zel host interfaces: what a host hands to a module's open().
// See destroyable.hpp for the rules on threads and destruction.
#ifndef ZEL_OPEN_INFO_HPP
#define ZEL_OPEN_INFO_HPP

#include "zel/enumerator.hpp"
#include "zel/rwb.hpp"

namespace zel {

class open_info : public destroyable {
 public:
  // Returns an enumerator of the host streams to be examined, or null when the host
  // has none to offer (a module treats null as an error). The caller owns the
  // enumerator and every stream it yields, and ends each with its destroy().
  virtual enumerator<rwb>* streams() = 0;

 protected:
  ~open_info() = default;
};

}  // namespace zel

#endif  // ZEL_OPEN_INFO_HPP
