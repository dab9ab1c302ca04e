#include "commands/partition_choice.hpp"

#include "command_line/tool_error.hpp"
#include "host/io/first_unreadable.hpp"
#include "host/partitions/partition_table.hpp"

namespace {

std::string numbers_of(const zel_host::partition_table& table) {
  std::string list;
  for (const zel_host::partition& part : table.partitions) {
    if (part.extended) continue;
    list += (list.empty() ? "" : ", ") + std::to_string(part.number);
  }
  return list;
}

// A table that could not be read whole is no proof that the partition asked for is not
// there: the read failure is what the user must hear of, with the byte of the disk and,
// from the file, the byte and the system's reason.
void check_readable(zel::rwb& disk, const std::string& disk_name,
                    const zel_host::partition_table& table) {
  if (!table.unreadable) return;
  const zel_host::unreadable_at found = zel_host::first_unreadable(
      disk, table.unreadable->first_byte, static_cast<std::uint32_t>(table.unreadable->length));
  throw tool_error(exit_code::read_failed,
                   "reading the partition table of " + disk_name + " failed at byte offset " +
                       std::to_string(found.position) +
                       (found.cause ? ": " + zel_host::describe(*found.cause) : std::string()));
}

}  // namespace

disk_span chosen_span(zel::rwb& disk, const std::string& disk_name, unsigned partition) {
  if (partition == 0) return {0, disk.size(), disk_name};
  const zel_host::partition_table table = zel_host::read_partition_table(disk);
  if (table.kind == zel_host::table_kind::none) {
    check_readable(disk, disk_name, table);
    throw tool_error(exit_code::bad_input, disk_name + " has no partition table");
  }
  const std::string name = "partition " + std::to_string(partition) + " of " + disk_name;
  const zel_host::partition* found = table.find(partition);
  if (found == nullptr) {
    check_readable(disk, disk_name, table);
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
