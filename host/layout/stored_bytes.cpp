/*
 * Sums the lengths of the runs that hold data, once the layout's table is known to be complete
 * enough to count from.
 */
#include "host/layout/stored_bytes.hpp"

#include <cstdint>

namespace zel_host {

void count_stored_bytes(const image_layout& layout, const std::vector<disk_run>& runs,
                        dynamic_facts& dynamic) {
  // Cleared first, so that a reused `dynamic` cannot keep an old count beside a new reason.
  dynamic.allocated_bytes.reset();
  if (layout.failure) {
    dynamic.uncounted = "reading the table failed";
  } else if (dynamic.block_size == 0) {
    dynamic.uncounted = "Block Size is 0";
  } else if (layout.table.size() < layout.blocks_needed()) {
    dynamic.uncounted = "the table reaches past the end of the file";
  } else {
    std::uint64_t stored = 0;
    for (const disk_run& run : runs) {
      if (run.data()) stored += run.length;
    }
    dynamic.allocated_bytes = stored;
    dynamic.uncounted.clear();
  }
}

}  // namespace zel_host
