/*
 * Turns a partition number into the byte range to work on. Number 0 gives the whole disk and
 * returns before the partition table is read, so it works on a disk without one. Any other number
 * must be in the table and not extended, or a tool_error says why.
 */
#include "partition_choice.hpp"

#include "host/partitions/partition_table.hpp"
#include "tool_error.hpp"

namespace {

std::string numbers_of(const zel_host::partition_table& table) {
  std::string list;
  for (const zel_host::partition& part : table.partitions) {
    // Left out because chosen_span() refuses extended partitions: the message lists only numbers
    // that it accepts.
    if (part.extended) continue;
    list += (list.empty() ? "" : ", ") + std::to_string(part.number);
  }
  return list;
}

}  // namespace

disk_span chosen_span(zel::rwb& disk, const std::string& disk_name, unsigned partition) {
  if (partition == 0) return {0, disk.size(), disk_name};
  const zel_host::partition_table table = zel_host::read_partition_table(disk);
  if (table.kind == zel_host::table_kind::none) {
    throw tool_error(exit_code::bad_input, disk_name + " has no partition table");
  }
  const std::string name = "partition " + std::to_string(partition) + " of " + disk_name;
  const zel_host::partition* found = table.find(partition);
  if (found == nullptr) {
    const std::string numbers = numbers_of(table);
    throw tool_error(
        exit_code::bad_input,
        "there is no " + name +
            (numbers.empty() ? "; it has no partitions" : "; its partitions are " + numbers));
  }
  if (found->extended) {
    throw tool_error(exit_code::bad_input,
                     name +
                         " is an extended partition: it holds the logical partitions, "
                         "numbered from 5, and no data of its own");
  }
  return {found->first_byte, found->length, name};
}
