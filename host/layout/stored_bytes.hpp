// How many bytes of a dynamic disk its file stores, as `info` shows them in every host:
// counted from the disk's runs, so that a block whose table entry places it past the
// file's end is not counted as stored.
#ifndef ZEL_HOST_LAYOUT_STORED_BYTES_HPP
#define ZEL_HOST_LAYOUT_STORED_BYTES_HPP

#include <vector>

#include "host/layout/disk_runs.hpp"
#include "host/layout/image_layout.hpp"
#include "host/session/image_facts.hpp"

namespace zel_host {

// Sets dynamic.allocated_bytes to the bytes of `runs` that are stored, or, when the
// layout leaves them uncountable, dynamic.uncounted to why.
void count_stored_bytes(const image_layout& layout, const std::vector<disk_run>& runs,
                        dynamic_facts& dynamic);

}  // namespace zel_host

#endif  // ZEL_HOST_LAYOUT_STORED_BYTES_HPP
