/*
 * Explains in words why a VHD file is refused, by taking its last 512 bytes, its first 512 and,
 * for some types, its dynamic header through a fixed series of checks. left_out_reason() runs the
 * checks and returns at the first that fails; the helpers above it only word that one finding,
 * some reading more of the file to be precise. The texts are fragments that continue a sentence
 * begun by the caller. Nothing is kept between calls, and read errors are left for the stream to
 * record.
 */
#include "host/session/left_out_reason.hpp"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/session/vhd_look.hpp"

namespace zel_host {

namespace {

constexpr std::uint64_t footer_size = sizeof(vhd_footer);

// How far before the end of a file a footer is looked for when bytes follow it.
constexpr std::uint64_t trailing_search = 64 * 1024;

std::string bytes_text(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// The ten characters and the NUL fit the buffer for every 32-bit value: 0x10000 gives
// "0x00010000".
std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

// "A", "A and B", "A, B and C".
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// Follows a reason found in the footer at the end: a footer that fails its own
// checksum was damaged rather than written so.
std::string damage_note(const footer_look& footer) {
  // Empty for a matching checksum, so that callers can append the result without a test of their
  // own.
  return footer.checksum_matches ? "" : "; the footer also fails its checksum, so it is damaged";
}

// The last footer-shaped sector (its cookie and its checksum) that ends before the
// file's last byte, within `trailing_search` bytes of the end: the footer of an image
// that has bytes after it. Answers the bytes that follow it, or nullopt.
std::optional<std::uint64_t> bytes_after_a_footer(zel::rwb& image, std::uint64_t size) {
  // The extra footer_size lets a footer followed by a full 64 KiB still fit: the window is at most
  // 65,536 + 512 = 66,048 bytes, which also keeps the cast to 32 bits below lossless. The caller
  // must ensure that size is at least footer_size, or the loop's start would wrap around.
  const std::uint64_t window = std::min(size, trailing_search + footer_size);
  const std::uint64_t start = size - window;
  std::vector<unsigned char> bytes(window);
  if (!image.read(start, bytes.data(), static_cast<std::uint32_t>(window))) return std::nullopt;
  // The decrement in the condition makes the first position tried one byte before the file's last
  // 512, which the caller has already examined. Positions go down one byte at a time, since
  // appended bytes need not keep the footer aligned, and the hit nearest the end wins. A footer at
  // window - 513 answers 1.
  for (std::uint64_t at = window - footer_size; at-- > 0;) {
    if (std::memcmp(bytes.data() + at, vhd_cookie, vhd_cookie_size) != 0) continue;
    // The cookie alone may occur in disk data, so the checksum has to agree before the search
    // stops.
    if (look_at_footer(bytes.data() + at).checksum_matches) return window - footer_size - at;
  }
  return std::nullopt;
}

// Another image format that a file's first bytes name.
std::optional<std::string> other_format(const footer_look& first) {
  const unsigned char* start = first.stored;
  const auto starts_with = [start](const char* magic, std::size_t length) {
    return std::memcmp(start, magic, length) == 0;
  };
  if (starts_with("vhdxfile", 8)) return "it is a VHDX image (the newer format), not a VHD image";
  if (starts_with("QFI\xfb", 4)) return "it is a qcow image (QEMU's format), not a VHD image";
  if (starts_with("KDMV", 4)) return "it is a VMDK image, not a VHD image";
  static const unsigned char vdi_signature[] = {0x7F, 0x10, 0xDA, 0xBE};
  if (std::memcmp(start + 64, vdi_signature, sizeof vdi_signature) == 0) {
    return "it is a VDI image (VirtualBox's format), not a VHD image";
  }
  return std::nullopt;
}

// The last 512 bytes hold no footer.
std::string no_footer_at_the_end(zel::rwb& image, std::uint64_t size, const footer_look& first,
                                 const footer_look& last) {
  // This goes before the test of the first sector: a dynamic image with bytes appended also starts
  // with a footer copy, and would otherwise be called cut short.
  if (auto after = bytes_after_a_footer(image, size)) {
    return "its footer does not end the file: " + bytes_text(*after) +
           " follow it, and a VHD image ends with its footer";
  }
  if (first.has_cookie) {
    return first.footer.disk_type == vhd_disk_type_dynamic
               ? "the file looks cut short: it starts as a dynamic VHD image does, with a "
                 "copy of the footer, but does not end with the footer"
               : "the file looks cut short: it starts with a VHD footer, but does not end with "
                 "one";
  }
  // Either sign is enough: a checksum that fits although the cookie is wrong, or a cookie that
  // differs only in the case of its letters.
  if (last.checksum_matches ||
      ::strncasecmp(last.footer.cookie, vhd_cookie, vhd_cookie_size) == 0) {
    return "its last 512 bytes look like a VHD footer but start with " +
           stored_text(last.footer.cookie, vhd_cookie_size) + ", not the cookie \"conectix\"";
  }
  // Another format's signature counts only after both ends of the file have shown no trace of a
  // footer.
  if (auto format = other_format(first)) return *format;
  return "its last 512 bytes hold no VHD footer (no cookie \"conectix\"): it is not a VHD "
         "image, or a fixed one cut short";
}

// A dynamic image's footer and the copy at its start differ.
std::string copy_differs(const footer_look& first, const footer_look& last) {
  // Without the cookie the first sector is no copy at all, so a list of differing fields would say
  // nothing useful.
  if (!first.has_cookie) {
    return "it ends with the footer of a dynamic image but does not start with the copy of "
           "it that a dynamic image starts with" +
           damage_note(last);
  }
  std::string text =
      "the copy of the footer in its first 512 bytes differs from the footer at "
      "its end, in " +
      joined(differing_fields(first.footer, last.footer));
  // A checksum can settle which side is damaged only when exactly one fails. When both match, the
  // text stops at the list of fields.
  if (first.checksum_matches && !last.checksum_matches) {
    text += "; the footer at the end fails its checksum, so it is the damaged one";
  } else if (!first.checksum_matches && last.checksum_matches) {
    text += "; the copy fails its checksum, so it is the damaged one";
  } else if (!first.checksum_matches && !last.checksum_matches) {
    text += "; both fail their checksums";
  }
  return text;
}

// A parent's name as a differencing image's header stores it (UTF-16, big-endian, up
// to the first NUL), in UTF-8; control characters become '?'.
std::string parent_name(const std::vector<unsigned char>& header) {
  std::string name;
  // Encodes one code point in one to four UTF-8 bytes, by its size: 0x20AC takes the three-byte
  // branch and becomes E2 82 AC.
  const auto append = [&name](std::uint32_t code) {
    if (code < 0x20 || code == 0x7F) code = '?';
    if (code < 0x80) {
      name += static_cast<char>(code);
    } else if (code < 0x800) {
      name += static_cast<char>(0xC0 | (code >> 6));
      name += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      name += static_cast<char>(0xE0 | (code >> 12));
      name += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      name += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      name += static_cast<char>(0xF0 | (code >> 18));
      name += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      name += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      name += static_cast<char>(0x80 | (code & 0x3F));
    }
  };
  const std::size_t units = vhd_parent_name_size / 2;
  // Indexes the header without a bounds check, so the vector must reach vhd_parent_name_offset +
  // vhd_parent_name_size.
  const auto unit = [&header](std::size_t index) -> std::uint32_t {
    const std::size_t at = vhd_parent_name_offset + 2 * index;
    return static_cast<std::uint32_t>(header[at] << 8 | header[at + 1]);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t code = unit(i);
    if (code == 0) break;
    // A high surrogate counts as half of a pair only if a low one follows within the field. D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra ++i skips the second
    // unit.
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) < 0xE000) {
      append(0x10000 + ((code - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (code >= 0xD800 && code < 0xE000) {
      // A surrogate without its partner has no valid UTF-8 form, so U+FFFD stands in for it and
      // the rest of the name is still read.
      append(0xFFFD);
    } else {
      append(code);
    }
  }
  return name;
}

// The parent's name is quoted only from a header that passes every test here; otherwise the
// general words "its parent image" remain.
std::string differencing(zel::rwb& image, const footer_look& last) {
  std::string parent = "its parent image";
  const auto header = look_at_dynamic_header(image, last.footer.data_offset, true);
  if (header && header->whole && header->has_cookie && header->checksum_matches) {
    const std::string name = parent_name(header->stored);
    if (!name.empty()) parent += " (\"" + name + "\")";
  }
  return "it is a differencing image, which is not supported: it needs " + parent +
         ", of which it holds only the changes";
}

// Fixed, dynamic and differencing types have been dealt with before the call, so the default case
// is left with numbers that have no meaning here.
std::string disk_type_name(std::uint32_t type) {
  switch (type) {
    case 0:
      return "0 (none)";
    case 1:
    case 5:
    case 6:
      return std::to_string(type) + " (reserved)";
    default:
      return std::to_string(type) + " (unknown)";
  }
}

// Called only when the header does not fit in the file. All bits set is worded apart, as a missing
// position rather than a huge one. Otherwise, in a file of 2,048 bytes, offset 2,020 leaves too
// little room, while 2,048 or more lies past the end.
std::string header_out_of_place(const vhd_footer& footer, std::uint64_t size) {
  if (footer.data_offset == ~std::uint64_t{0}) {
    return "its footer says it is a dynamic image but gives no position for its dynamic header "
           "(Data Offset 0xffffffffffffffff, as in a fixed image)";
  }
  return "the dynamic header is not where the footer points: Data Offset " +
         std::to_string(footer.data_offset) +
         (footer.data_offset < size ? " leaves less than the header's 40 bytes before the end "
                                    : " lies past the end ") +
         "of the file (" + bytes_text(size) + ")";
}

}  // namespace

std::optional<std::string> left_out_reason(zel::rwb& image) {
  // Must come before size() and the reads, because all offsets below are in bytes.
  use_byte_units(image);
  const std::uint64_t size = image.size();
  if (size == 0) return "the file is empty";
  // The unsigned size - footer_size below relies on short files having returned here, so
  // vhd_smallest_image must not drop below footer_size.
  if (size < vhd_smallest_image) {
    return "the file is " + bytes_text(size) + ", less than the " + bytes_text(vhd_smallest_image) +
           " of the smallest VHD image";
  }
  const std::optional<footer_look> last = look_at_footer(image, size - footer_size);
  const std::optional<footer_look> first = look_at_footer(image, 0);
  if (!last || !first) return "its footer cannot be read";

  if (!last->has_cookie) return no_footer_at_the_end(image, size, *first, *last);
  const vhd_footer& footer = last->footer;
  // Only a dynamic image repeats its footer at the start; a fixed one begins with the disk's own
  // data. The type is taken from the footer at the end, even if that is the damaged one.
  if (footer.disk_type == vhd_disk_type_dynamic &&
      std::memcmp(&first->footer, &footer, sizeof footer) != 0) {
    return copy_differs(*first, *last);
  }
  if (footer.format_version != vhd_format_version) {
    return "its footer gives File Format Version " + major_minor_text(footer.format_version) +
           " (" + hex32(footer.format_version) + "), and only version 1.0 is read" +
           damage_note(*last);
  }
  if ((footer.features & vhd_feature_reserved) == 0) {
    return "its footer's Features (" + hex32(footer.features) +
           ") lack the bit 0x2 that every VHD image sets" + damage_note(*last);
  }
  // Has to precede the general type test, which would call this type unknown.
  if (footer.disk_type == vhd_disk_type_differencing) return differencing(image, *last);
  if (footer.disk_type != vhd_disk_type_fixed && footer.disk_type != vhd_disk_type_dynamic) {
    return "its footer gives Disk Type " + disk_type_name(footer.disk_type) +
           ", and only fixed (2) and dynamic (3) images are read" + damage_note(*last);
  }
  if (footer.disk_type == vhd_disk_type_dynamic &&
      !lies_inside(footer.data_offset, sizeof(vhd_dynamic_header), size)) {
    return header_out_of_place(footer, size);
  }
  // left_out_of() in opened_set.cpp puts a general sentence in place of this empty answer.
  return std::nullopt;
}

}  // namespace zel_host
