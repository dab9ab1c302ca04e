/*
 * Turns a VHD footer, and for a dynamic image its header and block table, into facts fit to show.
 * read_image_facts() looks at the footer at the end of the file, follows its data offset to the
 * dynamic header, and has count_allocated() add up the allocated blocks. The reason for a failed
 * read is kept apart from the stream: forget_read_failure() clears it before a look and
 * last_read_failure() fetches it afterwards, so the two calls must enclose the reads that they
 * concern.
 */
#include "host/session/image_facts.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "host/session/vhd_look.hpp"

namespace zel_host {

namespace {

// The largest table counted: 64 MiB of entries, which covers 32 TiB of disk in 2 MiB
// blocks (a VHD holds at most 2040 GiB). A larger table claimed by a damaged header is
// not read.
constexpr std::uint64_t largest_counted_table = 64ull * 1024 * 1024;

// Entries read at once while counting.
constexpr std::uint32_t entries_per_read = 16 * 1024;

// Only the end is trimmed: a NUL or a space between other characters stays in the text.
std::string without_padding(const char* characters, std::size_t count) {
  std::string text(characters, count);
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string uuid_of(const std::uint8_t (&id)[16]) {
  std::string text;
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(id[i]));
    text += hex;
  }
  return text;
}

// Counts the allocated bytes of a dynamic image's table; a failed read leaves the
// count unknown and sets `failure`.
void count_allocated(zel::rwb& image, const vhd_footer& footer, dynamic_facts& facts,
                     const vhd_dynamic_header& header, std::optional<read_failure>& failure) {
  if (header.block_size == 0) {
    facts.uncounted = "Block Size is 0";
    return;
  }
  // Rounds up by the remainder, as adding to the size first could wrap. A disk of 5 MiB in blocks
  // of 2 MiB has 2 + 1 = 3 blocks.
  const std::uint64_t blocks =
      footer.original_size / header.block_size + (footer.original_size % header.block_size != 0);
  // Dividing the limit instead of multiplying `blocks` avoids an overflow here and keeps `blocks *
  // 4` below within 64 MiB.
  if (blocks > largest_counted_table / 4) {
    facts.uncounted = "the table is too large to count";
    return;
  }
  if (!lies_inside(header.table_offset, blocks * 4, image.size())) {
    facts.uncounted = "the table reaches past the end of the file";
    return;
  }
  std::vector<std::uint32_t> entries(entries_per_read);
  std::uint64_t allocated = 0;
  for (std::uint64_t first = 0; first < blocks; first += entries_per_read) {
    // The last read may be shorter: 40000 entries are read as 16384, 16384 and 7232.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(entries_per_read, blocks - first));
    forget_read_failure();
    if (!image.read(header.table_offset + first * 4, entries.data(), count * 4)) {
      failure = last_read_failure();
      facts.uncounted = "reading the table failed";
      return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (entries[i] == vhd_unallocated_block) continue;
      const std::uint64_t start = (first + i) * header.block_size;
      // The last block may reach past the end of the disk: in a disk of 5 MiB with blocks of 2
      // MiB, block 2 starts at 4 MiB and counts for 1 MiB. The subtraction cannot wrap, since each
      // block below `blocks` starts before the end.
      allocated += std::min<std::uint64_t>(header.block_size, footer.original_size - start);
    }
  }
  facts.allocated_bytes = allocated;
}

}  // namespace

image_facts_look read_image_facts(zel::rwb& image, bool count_table) {
  use_byte_units(image);
  image_facts_look look;
  const std::uint64_t size = image.size();
  if (size < vhd_smallest_image) return look;
  forget_read_failure();
  const std::optional<footer_look> last = look_at_footer(image, size - sizeof(vhd_footer));
  if (!last) {
    look.failure = last_read_failure();
    return look;
  }
  const vhd_footer& footer = last->footer;
  // Leaves both facts and failure empty, which tells a caller that the footer was read but is of
  // another type.
  if (footer.disk_type != vhd_disk_type_fixed && footer.disk_type != vhd_disk_type_dynamic) {
    return look;
  }
  image_facts facts;
  facts.dynamic = footer.disk_type == vhd_disk_type_dynamic;
  facts.creator_application = without_padding(footer.creator_application, 4);
  facts.creator_version = footer.creator_version;
  facts.creator_host_os = footer.creator_host_os;
  facts.uuid = uuid_of(footer.unique_id);
  facts.time_stamp = time_stamp_text(footer.time_stamp);
  facts.original_size = footer.original_size;
  facts.current_size = footer.current_size;
  facts.cylinders =
      static_cast<std::uint32_t>(footer.disk_geometry[0] << 8 | footer.disk_geometry[1]);
  facts.heads = footer.disk_geometry[2];
  facts.sectors_per_track = footer.disk_geometry[3];
  facts.saved_state = footer.saved_state != 0;
  if (facts.dynamic) {
    forget_read_failure();
    // The 40 bytes that the module read, no more: the facts need nothing beyond them.
    const auto header = look_at_dynamic_header(image, footer.data_offset, false);
    // A failed read still gives the footer's facts, with `dynamic_header` empty.
    if (!header) {
      look.failure = last_read_failure();
      if (!look.failure) return look;  // the header is not in the file: not accepted
    } else {
      dynamic_facts dynamic;
      dynamic.block_size = header->header.block_size;
      dynamic.table_entries = header->header.max_table_entries;
      // A failed count sets look.failure, yet the header's facts are kept and returned with it.
      if (count_table) count_allocated(image, footer, dynamic, header->header, look.failure);
      facts.dynamic_header = dynamic;
    }
  }
  look.facts = facts;
  return look;
}

std::string host_os_text(std::uint32_t host_os) {
  char characters[4];
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    // The highest byte comes first: 0x5769326B gives "Wi2k".
    characters[i] = static_cast<char>(host_os >> (24 - 8 * i));
    // Bytes from 0x80 up fail whether char is signed (they are negative) or not (they exceed
    // 0x7E).
    printable &= characters[i] >= 0x20 && characters[i] < 0x7F;
  }
  if (printable) {
    std::string text = without_padding(characters, 4);
    // Four spaces are printable but trim to nothing, so that value is shown as 0x20202020.
    if (!text.empty()) return text;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(host_os));
  return hex;
}

std::string time_stamp_text(std::uint32_t time_stamp) {
  const auto seconds = static_cast<std::time_t>(vhd_time_stamp_epoch + time_stamp);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace zel_host
