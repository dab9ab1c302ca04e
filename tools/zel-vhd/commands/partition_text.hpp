// How info shows a disk's partition table, as text and as JSON.
#ifndef ZEL_VHD_PARTITION_TEXT_HPP
#define ZEL_VHD_PARTITION_TEXT_HPP

#include <string>

#include "host/partitions/partition_table.hpp"

// The lines that follow a disk's own in info's text, indented under it: the table's
// kind and id (or that there is none), a line per partition and one per damage found.
std::string partitions_text(const zel_host::partition_table& table);

// The table as a JSON object: {"kind", "id", "sector_size", "partitions", "damage"};
// each partition has its number, first_byte and length in bytes, type, type_name, name,
// guid, bootable and extended.
std::string partitions_json(const zel_host::partition_table& table);

#endif  // ZEL_VHD_PARTITION_TEXT_HPP
