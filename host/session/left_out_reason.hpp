// Why the module left an image out, in words, from a look of the host's own at it.
#ifndef ZEL_HOST_SESSION_LEFT_OUT_REASON_HPP
#define ZEL_HOST_SESSION_LEFT_OUT_REASON_HPP

#include <string>

#include "zel/rwb.hpp"

namespace zel_host {

// What `image` (a host stream over an image file, in units of 1 byte) holds that the
// module does not accept: "it holds no VHD footer ...". A read that fails here is
// recorded by the stream as any other, and the caller reports it instead.
std::string left_out_reason(zel::rwb& image);

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_LEFT_OUT_REASON_HPP
