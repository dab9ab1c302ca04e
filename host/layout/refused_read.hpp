// Why the module refused a read of a virtual disk, in the one text that every host gives
// (the tool and its mount, the NBD plugin and filter, the Python binding): the failed
// read of the image file when the host stream recorded one, otherwise what the host's
// own look at the image's layout finds in the way of the first byte that could not be
// read ("block 0's table entry 0x7fffff00 puts it at byte 1099511496704, past the file's
// end at 67125248").
#ifndef ZEL_HOST_LAYOUT_REFUSED_READ_HPP
#define ZEL_HOST_LAYOUT_REFUSED_READ_HPP

#include <cstdint>
#include <optional>
#include <string>

#include "host/io/read_failure.hpp"
#include "host/layout/image_layout.hpp"

namespace zel_host {

// The cause of a refused read whose first byte that cannot be read is the disk's byte
// `position` (first_unreadable(), host/io/first_unreadable.hpp): describe(*failure)
// when a read of the file failed; else unreadable_reason() of `layout` at `position`;
// else, with no layout (null) or nothing in it in the way, a sentence saying that the
// module refused the bytes though no read of the image failed.
std::string refused_read_cause(const std::optional<read_failure>& failure,
                               const image_layout* layout, std::uint64_t position);

}  // namespace zel_host

#endif  // ZEL_HOST_LAYOUT_REFUSED_READ_HPP
