// Why the module left an image out, in words, from a look of the host's own at it.
#ifndef ZEL_HOST_SESSION_LEFT_OUT_REASON_HPP
#define ZEL_HOST_SESSION_LEFT_OUT_REASON_HPP

#include <optional>
#include <string>

#include "zel/rwb.hpp"

namespace zel_host {

// What `image` (a host stream over an image file; its unit is set to 1 byte) holds that
// the module does not accept, as words that follow "is left out: ". The look takes the
// module's checks in the module's order, over its last 512 bytes, its first 512 and
// the dynamic header, and names the first that fails: a file too small, no footer at
// the end (with a footer copy at the start: "the file looks cut short"; bytes after a
// footer; another image format), a dynamic image's copy of the footer that differs, a
// File Format Version other than 1.0, Features without the bit 0x2, a differencing or
// unknown Disk Type, a dynamic header outside the file. The footer's checksum says which
// of two footers is damaged. A read that fails here is recorded by the stream as any
// other, and the caller reports it instead.
//
// Answers nullopt when the file passes every check: the module accepts exactly those
// files, so a host that finds none for a file the module left out has met a check it
// does not know of.
std::optional<std::string> left_out_reason(zel::rwb& image);

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_LEFT_OUT_REASON_HPP
