/*
 * Reads and checks VHD footers and dynamic headers, and words what they hold for messages. Each
 * look bounds the read by the file's size, keeps the bytes as stored, then converts a copy to host
 * order and compares its checksum. Positions and sizes are taken as bytes, so use_byte_units()
 * must have been called on a stream before it is looked at. One table of footer fields, built from
 * the layout, serves the comparison of two footers.
 */
#include "host/session/vhd_look.hpp"

#include <cstdio>
#include <cstring>

namespace zel_host {

void use_byte_units(zel::rwb& image) { image.set_unit(1); }

bool lies_inside(std::uint64_t position, std::uint64_t count, std::uint64_t size) {
  // Subtracting after the first test avoids position + count, which could wrap for a huge position
  // from a damaged image. With size 1000 and position 600, a count of 400 fits and 401 does not.
  return position <= size && count <= size - position;
}

std::optional<footer_look> look_at_footer(zel::rwb& image, std::uint64_t position) {
  unsigned char stored[sizeof(vhd_footer)];
  if (!lies_inside(position, sizeof stored, image.size())) return std::nullopt;
  if (!image.read(position, stored, sizeof stored)) return std::nullopt;
  return look_at_footer(stored);
}

footer_look look_at_footer(const unsigned char* stored) {
  footer_look look;
  std::memcpy(look.stored, stored, sizeof look.stored);
  // The second copy is the one converted below; `stored` keeps the file's byte order.
  std::memcpy(&look.footer, look.stored, sizeof look.footer);
  look.has_cookie = std::memcmp(look.footer.cookie, vhd_cookie, vhd_cookie_size) == 0;
  // The byte sum does not depend on the order within a field, so the stored checksum
  // can be checked before or after the conversion.
  const std::uint32_t sum =
      vhd_checksum(&look.footer, sizeof look.footer, offsetof(vhd_footer, checksum));
  look.footer.to_host_order();
  // Both sides are host numbers only now: the sum was computed as one, the field has just been
  // converted.
  look.checksum_matches = sum == look.footer.checksum;
  return look;
}

std::optional<dynamic_header_look> look_at_dynamic_header(zel::rwb& image, std::uint64_t position,
                                                          bool whole) {
  dynamic_header_look look;
  const std::uint64_t size = image.size();
  look.whole = whole && lies_inside(position, vhd_dynamic_header_size, size);
  // A file that ends 512 bytes after `position` cannot give all 1024, so just the 40 bytes of the
  // header struct are read and `whole` stays false.
  const std::size_t count = look.whole ? vhd_dynamic_header_size : sizeof look.header;
  if (!lies_inside(position, count, size)) return std::nullopt;
  look.stored.resize(count);
  if (!image.read(position, look.stored.data(), static_cast<std::uint32_t>(count))) {
    return std::nullopt;
  }
  std::memcpy(&look.header, look.stored.data(), sizeof look.header);
  look.has_cookie = std::memcmp(look.header.cookie, vhd_dynamic_cookie, vhd_cookie_size) == 0;
  look.header.to_host_order();
  // The sum runs over the stored bytes, not the converted header. Without all 1024 bytes it cannot
  // be computed, so false here may also mean unchecked: look at `whole` first.
  look.checksum_matches =
      look.whole && vhd_checksum(look.stored.data(), look.stored.size(),
                                 offsetof(vhd_dynamic_header, checksum)) == look.header.checksum;
  return look;
}

// Offset and width come from the struct itself, so the table follows a change of the layout.
#define ZEL_FOOTER_FIELD(name, member) \
  stored_field { name, offsetof(vhd_footer, member), sizeof(vhd_footer::member) }

const std::vector<stored_field>& footer_fields() {
  static const std::vector<stored_field> fields = {
      ZEL_FOOTER_FIELD("Cookie", cookie),
      ZEL_FOOTER_FIELD("Features", features),
      ZEL_FOOTER_FIELD("File Format Version", format_version),
      ZEL_FOOTER_FIELD("Data Offset", data_offset),
      ZEL_FOOTER_FIELD("Time Stamp", time_stamp),
      ZEL_FOOTER_FIELD("Creator Application", creator_application),
      ZEL_FOOTER_FIELD("Creator Version", creator_version),
      ZEL_FOOTER_FIELD("Creator Host OS", creator_host_os),
      ZEL_FOOTER_FIELD("Original Size", original_size),
      ZEL_FOOTER_FIELD("Current Size", current_size),
      ZEL_FOOTER_FIELD("Disk Geometry", disk_geometry),
      ZEL_FOOTER_FIELD("Disk Type", disk_type),
      ZEL_FOOTER_FIELD("Checksum", checksum),
      ZEL_FOOTER_FIELD("Unique Id", unique_id),
      ZEL_FOOTER_FIELD("Saved State", saved_state),
      ZEL_FOOTER_FIELD("Reserved", reserved),
  };
  return fields;
}

#undef ZEL_FOOTER_FIELD

// Compares raw bytes, so both footers must be in the same byte order, either stored or converted.
std::vector<std::string> differing_fields(const vhd_footer& one, const vhd_footer& other) {
  const auto* a = reinterpret_cast<const unsigned char*>(&one);
  const auto* b = reinterpret_cast<const unsigned char*>(&other);
  std::vector<std::string> names;
  for (const stored_field& field : footer_fields()) {
    if (std::memcmp(a + field.offset, b + field.offset, field.width) != 0) {
      names.push_back(field.name);
    }
  }
  return names;
}

std::string major_minor_text(std::uint32_t version) {
  // For example, 0x00050003 gives "5.3".
  return std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF);
}

std::string stored_text(const char* characters, std::size_t count) {
  bool printable = true;
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(characters[i]);
    // One byte outside 0x20 to 0x7E is enough to show the whole text in hexadecimal.
    printable &= byte >= 0x20 && byte < 0x7F;
  }
  if (printable) return "\"" + std::string(characters, count) + "\"";
  std::string text = "bytes";
  for (std::size_t i = 0; i < count; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(characters[i]));
    text += std::string(" ") + hex;
  }
  return text;
}

}  // namespace zel_host
