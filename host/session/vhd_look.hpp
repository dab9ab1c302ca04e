// A look of the host's own at the VHD structures of an image file: the footer in its
// last 512 bytes, the copy of it in its first 512, the dynamic disk header and the
// Block Allocation Table, read with the module's layout (zel/plugins/vhd/vhd_layout.hpp)
// but apart from the module, to say why it left an image out and what `info` shows.
//
// Nothing here reads outside the file: a position that a damaged image gives past its
// end is reported as such, never read. A read that the system fails answers nothing
// (std::nullopt or false); the file stream has recorded why (host/io/read_failure.hpp).
#ifndef ZEL_HOST_SESSION_VHD_LOOK_HPP
#define ZEL_HOST_SESSION_VHD_LOOK_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zel/plugins/vhd/vhd_layout.hpp"
#include "zel/rwb.hpp"

namespace zel_host {

// A footer as stored at one place of the file, converted to host order.
struct footer_look {
  vhd_footer footer{};
  unsigned char stored[sizeof(vhd_footer)] = {};  // the 512 bytes as stored
  bool has_cookie = false;                        // starts with "conectix"
  bool checksum_matches = false;                  // its Checksum is that of its other bytes
};

// The dynamic disk header as stored at a footer's Data Offset.
struct dynamic_header_look {
  vhd_dynamic_header header{};        // the first 40 bytes, converted to host order
  bool has_cookie = false;            // starts with "cxsparse"
  bool checksum_matches = false;      // over all 1024 bytes, when all lie in the file
  bool whole = false;                 // all 1024 bytes lie in the file and were read
  std::vector<unsigned char> stored;  // the bytes read (40, or 1024 when whole), as stored
};

// Sets the stream's unit to 1 byte, as every function below needs.
void use_byte_units(zel::rwb& image);

// True when [position, position + count) lies inside a file of `size` bytes.
bool lies_inside(std::uint64_t position, std::uint64_t count, std::uint64_t size);

// The footer stored at byte `position`; nullopt when it does not lie in the file or
// its read fails.
std::optional<footer_look> look_at_footer(zel::rwb& image, std::uint64_t position);

// The footer in the 512 bytes at `stored`, read already.
footer_look look_at_footer(const unsigned char* stored);

// The dynamic header at `position`: with `whole`, all 1024 bytes where they lie in the
// file, else the 40 that the module reads; nullopt when those do not lie in the file,
// or when a read fails.
std::optional<dynamic_header_look> look_at_dynamic_header(zel::rwb& image, std::uint64_t position,
                                                          bool whole);

// A named field of a stored structure, for messages: where it lies and how wide it is.
struct stored_field {
  const char* name;
  std::size_t offset;
  std::size_t width;
};

// The footer's fields in order, from its layout.
const std::vector<stored_field>& footer_fields();

// The footer fields in which two footers differ, by name ("Time Stamp", ...).
std::vector<std::string> differing_fields(const vhd_footer& one, const vhd_footer& other);

// A version as the format stores it, major in the high 16 bits and minor in the low:
// "1.0", "5.3".
std::string major_minor_text(std::uint32_t version);

// Stored characters as a message shows them: "conectix" in quotes when all are printable
// ASCII, else their bytes in hexadecimal ("bytes 00 ff ...").
std::string stored_text(const char* characters, std::size_t count);

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_VHD_LOOK_HPP
