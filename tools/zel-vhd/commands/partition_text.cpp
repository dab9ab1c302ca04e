/*
 * Turns a partition table that has already been read into info's indented text or into a JSON
 * object. Both forms go through the partitions and then the damage in the table's own order. The
 * text drops fields that are empty or false, while the JSON writes each key every time, so that
 * programs can rely on a fixed shape.
 */
#include "commands/partition_text.hpp"

#include "command_line/text.hpp"

namespace {

const char* kind_title(zel_host::table_kind kind) {
  switch (kind) {
    case zel_host::table_kind::mbr:
      return "MBR";
    case zel_host::table_kind::gpt:
      return "GPT";
    case zel_host::table_kind::none:
      break;
  }
  return "none";
}

// Number, size, first byte and type are given for each partition; the rest only when set. The name
// is written as a JSON string, which keeps quotes and control characters in it from breaking the
// line.
std::string partition_line(const zel_host::partition& part) {
  std::string line = "      partition " + std::to_string(part.number) + ": " +
                     human_size(part.length) + " (" + std::to_string(part.length) +
                     " bytes) from byte " + std::to_string(part.first_byte) + ", type " + part.type;
  if (!part.type_name.empty()) line += " (" + part.type_name + ")";
  if (!part.name.empty()) line += ", name " + json_string(part.name);
  if (!part.guid.empty()) line += ", GUID " + part.guid;
  if (part.bootable) line += ", bootable";
  if (part.extended) line += ", holds the logical partitions";
  return line + "\n";
}

}  // namespace

std::string partitions_text(const zel_host::partition_table& table) {
  std::string text;
  if (table.kind == zel_host::table_kind::none) {
    text = "    partition table: none\n";
  } else {
    // The count includes extended partitions, as the list below does. One entry gives "1
    // partition"; 0 or 2 take the plural.
    text = std::string("    partition table: ") + kind_title(table.kind) +
           (table.id.empty() ? "" : ", id " + table.id) + ", " +
           std::to_string(table.partitions.size()) +
           (table.partitions.size() == 1 ? " partition\n" : " partitions\n");
  }
  // Both loops also run when the kind is none, so damage is shown even where no table was
  // recognised.
  for (const zel_host::partition& part : table.partitions) text += partition_line(part);
  for (const std::string& damage : table.damage) text += "    damaged: " + damage + "\n";
  return text;
}

std::string partitions_json(const zel_host::partition_table& table) {
  // An empty id becomes null, unlike a partition's empty name or GUID, which stays an empty
  // string.
  std::string out = std::string("{\"kind\": ") + json_string(zel_host::kind_name(table.kind)) +
                    ", \"id\": " + (table.id.empty() ? "null" : json_string(table.id)) +
                    ", \"sector_size\": " + std::to_string(table.sector_size) +
                    ", \"partitions\": [";
  // Empty for the first element and a comma from then on; it is reset before the damage list,
  // which would otherwise start with a comma.
  const char* separator = "";
  for (const zel_host::partition& part : table.partitions) {
    out += separator;
    separator = ", ";
    out += "{\"number\": " + std::to_string(part.number) +
           ", \"first_byte\": " + std::to_string(part.first_byte) +
           ", \"length\": " + std::to_string(part.length) +
           ", \"type\": " + json_string(part.type) +
           ", \"type_name\": " + json_string(part.type_name) +
           ", \"name\": " + json_string(part.name) + ", \"guid\": " + json_string(part.guid) +
           ", \"bootable\": " + (part.bootable ? "true" : "false") +
           ", \"extended\": " + (part.extended ? "true" : "false") + "}";
  }
  out += "], \"damage\": [";
  separator = "";
  for (const std::string& damage : table.damage) {
    out += separator + json_string(damage);
    separator = ", ";
  }
  return out + "]}";
}
