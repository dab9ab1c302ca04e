// The order in which a copy of an image's disk reads the image's file, for read-ahead
// (host/io/remote/read_plan.hpp): the structures first (the footer, its copy, the dynamic
// header, the table), then the bytes that the disk's stored runs come from, in the
// disk's order, neighbours in the file merged into one range: a dynamic image's blocks
// lie one after another with only a sector bitmap between them, which the range takes
// in rather than be cut in two. Bytes of the file that no run and no structure uses
// (unallocated space, bitmaps between blocks far apart) are left out.
#ifndef ZEL_HOST_LAYOUT_READ_ORDER_HPP
#define ZEL_HOST_LAYOUT_READ_ORDER_HPP

#include <vector>

#include "host/io/remote/read_plan.hpp"
#include "host/layout/disk_runs.hpp"
#include "host/layout/image_layout.hpp"

namespace zel_host {

// The ranges of the file of `layout`, in the order a copy of its disk reads them,
// within the file and disjoint (a damaged image whose blocks overlap gives each byte
// once, where it is first read). Empty for a file that is no fixed or dynamic image.
std::vector<byte_range> image_read_order(const image_layout& layout);
// The same from the disk's runs of `layout` (disk_runs.hpp), found already.
std::vector<byte_range> image_read_order(const image_layout& layout,
                                         const std::vector<disk_run>& runs);

}  // namespace zel_host

#endif  // ZEL_HOST_LAYOUT_READ_ORDER_HPP
