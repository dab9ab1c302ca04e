// What an image accepted by the module says of itself in its footer and dynamic header,
// for `info`: read by a look of the host's own (host/session/vhd_look.hpp), over a host
// stream of its own (opened_set::open_image()).
#ifndef ZEL_HOST_SESSION_IMAGE_FACTS_HPP
#define ZEL_HOST_SESSION_IMAGE_FACTS_HPP

#include <cstdint>
#include <optional>
#include <string>

#include "host/io/read_failure.hpp"
#include "zel/rwb.hpp"

namespace zel_host {

// The facts of a dynamic image's header and table.
struct dynamic_facts {
  std::uint32_t block_size = 0;     // Block Size
  std::uint32_t table_entries = 0;  // Max Table Entries
  // The bytes of the virtual disk (up to Original Size) that lie in allocated blocks,
  // counted over the table entries of the blocks that the disk covers; nullopt when
  // they cannot be counted, and `uncounted` then says why.
  std::optional<std::uint64_t> allocated_bytes;
  std::string uncounted;
};

struct image_facts {
  bool dynamic = false;               // else fixed
  std::string creator_application;    // the four stored characters, less trailing NULs and spaces
  std::uint32_t creator_version = 0;  // major_minor_text() shows it
  std::uint32_t creator_host_os = 0;
  std::string uuid;        // Unique Id, "0ad4042f-5867-41e2-aabd-c4545cf25e11"
  std::string time_stamp;  // Time Stamp in ISO 8601, UTC: "2024-05-01T12:34:56Z"
  std::uint64_t original_size = 0;
  std::uint64_t current_size = 0;
  std::uint32_t cylinders = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors_per_track = 0;
  bool saved_state = false;                     // the Saved State byte is not 0
  std::optional<dynamic_facts> dynamic_header;  // dynamic images only
};

struct image_facts_look {
  // Nullopt when the footer could not be read or holds no footer of a fixed or dynamic
  // image (an image that the module did not accept).
  std::optional<image_facts> facts;
  // The read that failed, if one did: the facts are then missing or uncounted.
  std::optional<read_failure> failure;
};

// Reads the facts of `image` (a host stream over an image file; its unit is set to 1).
// Without `count_table`, a dynamic image's table is not read and its allocated bytes
// are left for the caller to count (a host that reads the table for a look of its own).
image_facts_look read_image_facts(zel::rwb& image, bool count_table = true);

// Creator Host OS as its four characters ("Wi2k", "Mac" less trailing spaces), or as
// "0x%08x" when they are not all printable ASCII.
std::string host_os_text(std::uint32_t host_os);

// A Time Stamp (seconds since 2000-01-01 00:00:00 UTC) in ISO 8601, UTC.
std::string time_stamp_text(std::uint32_t time_stamp);

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_IMAGE_FACTS_HPP
