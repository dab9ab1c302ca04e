#include "zel/plugins/vhd/probe_vhd.hpp"

#include <cstring>

namespace {

// Every VHD starts its footer with the same eight ASCII characters.
bool has_cookie(const vhd_footer& footer) {
  return std::memcmp(footer.cookie, vhd_cookie, vhd_cookie_size) == 0;
}

// Only version 1.0 of the format exists; anything else is not a VHD as we know it.
bool has_known_version(const vhd_footer& footer) {
  return footer.format_version == vhd_format_version;
}

// Writers always set the reserved feature bit; a footer without it is not a VHD.
bool has_reserved_feature(const vhd_footer& footer) {
  return (footer.features & vhd_feature_reserved) != 0;
}

// Reads and converts the footer stored at byte `position`.
bool read_footer(zel::rwb& stream, std::uint64_t position, vhd_footer& footer) {
  if (!stream.read(position, &footer, sizeof footer)) return false;
  footer.to_host_order();
  return true;
}

}  // namespace

bool probe_vhd(shared_handle<zel::rwb> stream, vhd_info& out) {
  const std::uint64_t size = stream->size();
  if (size < vhd_smallest_image) return false;
  stream->set_unit(1);

  vhd_footer footer;
  if (!read_footer(*stream, size - sizeof footer, footer)) return false;

  // A dynamic image repeats its footer in its first sector; a mismatch means the
  // image was damaged or is not one at all. This is checked before the cookie.
  if (footer.disk_type == vhd_disk_type_dynamic) {
    vhd_footer copy;
    if (!read_footer(*stream, 0, copy)) return false;
    if (std::memcmp(&copy, &footer, sizeof footer) != 0) return false;
  }

  if (!has_cookie(footer)) return false;
  if (!has_known_version(footer)) return false;
  if (!has_reserved_feature(footer)) return false;

  if (footer.disk_type == vhd_disk_type_dynamic) {
    vhd_dynamic_header header;
    if (!stream->read(footer.data_offset, &header, sizeof header)) return false;
    header.to_host_order();
    out.dynamic_header = header;
  } else if (footer.disk_type != vhd_disk_type_fixed) {
    return false;  // differencing and unknown types are not read
  }

  out.footer = footer;
  out.stream = stream;
  return true;
}
