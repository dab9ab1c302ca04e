/*
 * Turns a refused read into one sentence of cause, taking the most direct evidence first.
 */
#include "host/layout/refused_read.hpp"

#include "host/layout/disk_runs.hpp"

namespace zel_host {

std::string refused_read_cause(const std::optional<read_failure>& failure,
                               const image_layout* layout, std::uint64_t position) {
  if (failure) return describe(*failure);
  // A layout whose own reading failed is passed over, as its table may be incomplete.
  if (layout != nullptr && !layout->failure) {
    if (std::optional<std::string> reason = unreadable_reason(*layout, position)) return *reason;
  }
  return "the module refused them, though no read of the image failed and its layout shows "
         "nothing in the way";
}

}  // namespace zel_host
