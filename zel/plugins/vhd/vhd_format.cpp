/*
 * Converts integers in place, so on a little-endian host a second call would undo the first.
 */
#include "zel/plugins/vhd/vhd_format.hpp"

#include "zel/plugins/vhd/byte_order.hpp"

// Byte arrays have no byte order and stay as stored.
void vhd_footer::to_host_order() {
  convert_field(features);
  convert_field(format_version);
  convert_field(data_offset);
  convert_field(time_stamp);
  convert_field(creator_version);
  convert_field(creator_host_os);
  convert_field(original_size);
  convert_field(current_size);
  convert_field(disk_type);
  convert_field(checksum);
}

void vhd_dynamic_header::to_host_order() {
  convert_field(data_offset);
  convert_field(table_offset);
  convert_field(header_version);
  convert_field(max_table_entries);
  // Stored bytes 00 20 00 00 give 2097152; unconverted, a little-endian host would divide
  // positions by 8192.
  convert_field(block_size);
  convert_field(checksum);
}
