/*
 * Turns an image_layout into a list of findings, each with a severity, a code, a byte in the file
 * and its effect on readers, and sums them up in text. One run judges the governing footer first,
 * then either the copy, header and table of a sparse image or the length of a fixed one, and
 * tallies the findings last. For a sparse image the ranges taken by structures and blocks are
 * gathered and swept in file order, which yields overlaps, leaks and the image's end. The checks
 * work on the layout already in memory and read nothing from the file themselves.
 */
#include "host/layout/layout_check.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/layout/disk_runs.hpp"
#include "host/session/image_facts.hpp"

namespace zel_host {

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

// `digits` is the least width, filled with zeros: 2 with 8 digits gives 0x00000002. The buffer has
// room for the 16 digits of a full 64-bit value, its prefix and the final zero.
std::string hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// A part of the file that a structure or a block takes up, for the overlap and leak sweep.
struct used_range {
  // Offsets in the file, with `end` one past the last byte: the copy of the footer is 0 to 512.
  // Ranges that only touch therefore do not overlap.
  std::uint64_t start;
  std::uint64_t end;
  const char* structure;  // "the table", or null for a block
  // For a structure this is a mere 0, so ask is_block() before using it.
  std::uint64_t block;    // a block's number

  bool is_block() const { return structure == nullptr; }
  std::string name() const { return is_block() ? "block " + std::to_string(block) : structure; }
};

// The bytes of a table of `entries` entries; a damaged header can claim more than 64
// bits count, which is past the end of any file all the same.
std::uint64_t table_bytes(std::uint64_t entries) {
  // Held at the maximum rather than left to wrap: 2^62 entries times 4 would come out as 0 bytes
  // and seem to fit in any file.
  return entries > UINT64_MAX / 4 ? UINT64_MAX : entries * 4;
}

std::string bytes_text(std::uint64_t start, std::uint64_t end) {
  return "bytes " + number(start) + " to " + number(end);
}

// The creators whose images qemu-img sizes by Current Size rather than by the geometry,
// as measured with qemu-img 7.2: Hyper-V ("win "), Disk2vhd ("d2v "), newer qemu
// ("qem2") and Citrix ("tap\0", "CTXS"). For all others it takes the geometry's size.
bool sized_by_current_size(const vhd_footer& footer) {
  static const char* const creators[] = {"win ", "d2v ", "qem2", "tap\0", "CTXS"};
  // Compared as four raw bytes, not as strings: the creator field has no terminator, and the zero
  // in "tap\0" is part of what must match.
  return std::any_of(std::begin(creators), std::end(creators), [&footer](const char* creator) {
    return std::memcmp(footer.creator_application, creator, 4) == 0;
  });
}

// The checks, in the order of the file's structures. What each finding says of the
// other readers was measured with qemu-img 7.2, libvhdi 20210425 (pyvhdi) and 7-Zip
// 26.02 on qemu-img's images changed in one place each (tests/tool/check_cases.py).
class checker {
 public:
  // Keeps a reference to the layout, not a copy, so the layout must outlive the checker. The
  // address comparisons below also depend on this being the same object that governing() points
  // into.
  checker(const image_layout& layout, std::time_t now) : layout(layout), now(now) {}

  layout_check run() {
    const footer_look* look = layout.governing();
    // A failed read is tested first: it can also leave the footer missing, and the messages
    // further down would then call the file no VHD image without proof.
    if (layout.failure) {
      result.check_error = describe(*layout.failure);
    } else if (layout.file_size < sizeof(vhd_footer)) {
      result.check_error = "the file holds " + number(layout.file_size) +
                           " bytes, fewer than a VHD footer's 512: not a VHD image";
    } else if (look == nullptr) {
      result.check_error =
          "neither the last 512 bytes nor the first hold a VHD footer (no "
          "\"conectix\" cookie): not a VHD image";
    }
    // Only the lack of a governing footer ends the run here. With a check_error and a footer, the
    // findings are still gathered from what the layout holds.
    if (look == nullptr) return result;
    check_footer(*look);
    // A Disk Type that is neither sparse nor fixed gets the footer checks alone, since it does not
    // say what else the file should hold.
    if (layout.is_sparse()) {
      check_copy(*look);
      check_header();
    } else if (look->footer.disk_type == vhd_disk_type_fixed) {
      check_fixed();
    }
    // Must follow every check that adds findings, and run once: it adds to the totals rather than
    // setting them.
    count();
    return result;
  }

 private:
  // Findings stay in the order in which they are added, and check_summary quotes the first that is
  // not a note, so the order of the checks decides which problem a user sees first.
  void add(severity level, const char* code, std::uint64_t byte, std::string problem,
           std::string effect) {
    result.findings.push_back({level, code, byte, std::move(problem), std::move(effect)});
  }

  void check_footer(const footer_look& look) {
    const vhd_footer& footer = look.footer;
    // Compares addresses, not contents: in a sound sparse image the copy equals the footer byte
    // for byte, so contents could not tell which of the two governs.
    const bool at_end = layout.footer && &look == &*layout.footer;
    // Added to a field's offset to give its place in the file: in a file of 4096 bytes the footer
    // at the end starts at 3584, the copy at 0.
    const std::uint64_t at = at_end ? layout.file_size - sizeof footer : 0;
    if (!at_end) {
      add(severity::corruption, "footer-missing", layout.file_size - sizeof footer,
          "the last 512 bytes hold no footer (they begin with " +
              stored_text(layout.footer ? layout.footer->footer.cookie : "", 8) +
              "), but the first 512 hold its copy: the file was cut short or its end overwritten",
          "zel-vhd, libvhdi and 7-Zip refuse the image; qemu-img falls back on the copy, as "
          "the checks below do");
    }
    // Needed only for the message, and taken from the stored bytes as the checksum covers them.
    // Whether it matches was settled when the footer was read.
    const std::uint32_t computed =
        vhd_checksum(look.stored, sizeof look.stored, offsetof(vhd_footer, checksum));
    if (!look.checksum_matches) {
      add(severity::corruption, "footer-checksum", at + offsetof(vhd_footer, checksum),
          "the footer's Checksum is " + hex(footer.checksum, 8) + ", its bytes give " +
              hex(computed, 8),
          "qemu-img and 7-Zip refuse the image; zel-vhd and libvhdi read it");
    }
    if ((footer.features & vhd_feature_reserved) == 0) {
      add(severity::corruption, "footer-features", at + offsetof(vhd_footer, features),
          "Features is " + hex(footer.features, 8) + ", without the bit 0x2 that every image sets",
          "zel-vhd refuses the image; qemu-img, libvhdi and 7-Zip read it");
    }
    if (footer.format_version != vhd_format_version) {
      add(severity::corruption, "footer-version", at + offsetof(vhd_footer, format_version),
          "File Format Version is " + major_minor_text(footer.format_version) + " (" +
              hex(footer.format_version, 8) + "), not 1.0",
          "zel-vhd and libvhdi refuse the image; qemu-img and 7-Zip read it");
    }
    check_disk_type(footer, at);
    check_time_stamp(footer, at);
    check_sizes(footer, at);
    if (footer.saved_state != 0) {
      add(severity::warning, "saved-state", at + offsetof(vhd_footer, saved_state),
          "Saved State is " + number(footer.saved_state) +
              ": the image was closed with a virtual machine's state saved",
          "zel-vhd, qemu-img, libvhdi and 7-Zip read the disk as stored; its file systems "
          "may be as a running machine left them");
    }
    const auto* reserved = footer.reserved;
    // The first nonzero byte gives the finding its place, the count below gives its extent. Many
    // stray bytes thus make one finding rather than one each.
    const auto* first = std::find_if(reserved, reserved + sizeof footer.reserved,
                                     [](std::uint8_t byte) { return byte != 0; });
    if (first != reserved + sizeof footer.reserved) {
      const auto nonzero = std::count_if(reserved, reserved + sizeof footer.reserved,
                                         [](std::uint8_t byte) { return byte != 0; });
      add(severity::warning, "footer-reserved",
          at + offsetof(vhd_footer, reserved) + static_cast<std::uint64_t>(first - reserved),
          number(static_cast<std::uint64_t>(nonzero)) + " of the footer's 427 reserved bytes " +
              (nonzero == 1 ? "is" : "are") + " not zero",
          "7-Zip refuses the image; zel-vhd, qemu-img and libvhdi read it");
    }
    check_azure(footer);
  }

  // An unknown type can reach the default case only from the footer at the end, because
  // governing() accepts the copy only when its type is dynamic or differencing.
  void check_disk_type(const vhd_footer& footer, std::uint64_t at) {
    const std::uint64_t byte = at + offsetof(vhd_footer, disk_type);
    switch (footer.disk_type) {
      case vhd_disk_type_fixed:
        // A fixed image has no dynamic disk header to point at, so the field should be all ones.
        // For sparse types the same field is followed and judged in check_header.
        if (footer.data_offset != ~std::uint64_t{0}) {
          add(severity::warning, "fixed-data-offset", at + offsetof(vhd_footer, data_offset),
              "a fixed image's Data Offset is " + hex(footer.data_offset, 16) +
                  ", not 0xffffffffffffffff",
              "readers of fixed images do not use it");
        }
        break;
      case vhd_disk_type_dynamic:
        break;
      case vhd_disk_type_differencing:
        // A note, not a warning: the type is valid, and notes are left out of the counts.
        add(severity::note, "differencing", byte,
            "a differencing image: its disk is its parent's, with the blocks stored here "
            "over it",
            "it cannot be read without its parent: zel-vhd refuses it, libvhdi and 7-Zip look "
            "for the parent; qemu-img reads only the blocks stored here");
        break;
      default:
        add(severity::corruption, "footer-disk-type", byte,
            "Disk Type is " + number(footer.disk_type) +
                ", none of fixed (2), dynamic (3) or differencing (4)",
            "zel-vhd, libvhdi and 7-Zip refuse the image; qemu-img reads it");
    }
  }

  void check_time_stamp(const vhd_footer& footer, std::uint64_t at) {
    const std::uint64_t stamp = vhd_time_stamp_epoch + footer.time_stamp;
    // Without a usable clock (time() gives -1 when it fails) nothing can be called future, so the
    // check is skipped; a caller can pass 0 for the same effect. A stamp equal to `now` passes.
    if (now <= 0 || stamp <= static_cast<std::uint64_t>(now)) return;
    add(severity::warning, "future-time-stamp", at + offsetof(vhd_footer, time_stamp),
        "the Time Stamp, " + time_stamp_text(footer.time_stamp) + ", lies in the future",
        "no reader depends on it; a tool that orders images by it (a differencing image's "
        "parent check) is misled");
  }

  void check_sizes(const vhd_footer& footer, std::uint64_t at) {
    // Cylinders take two bytes, the high one first. Bytes 4 and 0 make 1024, and with 16 heads and
    // 63 sectors the geometry gives 1024 * 16 * 63 * 512 = 528482304 bytes.
    const std::uint64_t cylinders = footer.disk_geometry[0] << 8 | footer.disk_geometry[1];
    const std::uint64_t heads = footer.disk_geometry[2];
    const std::uint64_t sectors = footer.disk_geometry[3];
    const std::uint64_t geometry = cylinders * heads * sectors * vhd_sector_size;
    // The largest geometry says only that the disk is too large for one.
    const bool largest = cylinders == 65535 && heads == 16 && sectors == 255;
    // A mismatch is reported only where it changes the size that qemu-img gives the disk: not for
    // a geometry at its limit, nor for creators whose Current Size it takes.
    if (geometry != footer.current_size && !largest && !sized_by_current_size(footer)) {
      add(severity::warning, "geometry-size", at + offsetof(vhd_footer, disk_geometry),
          "the Disk Geometry (" + number(cylinders) + "/" + number(heads) + "/" + number(sectors) +
              ") gives " + number(geometry) + " bytes, the Current Size " +
              number(footer.current_size),
          geometry_effect(footer, geometry));
    }
    // Tested apart from the geometry, so one footer can earn both warnings. This class measures
    // the disk by Original Size, through disk_size().
    if (footer.original_size != footer.current_size) {
      add(severity::warning, "original-size", at + offsetof(vhd_footer, original_size),
          "Original Size is " + number(footer.original_size) + ", Current Size " +
              number(footer.current_size),
          "zel-vhd reads a disk of Original Size; readers that take Current Size see " +
              number(footer.current_size) + " bytes");
    }
  }

  // qemu-img takes the geometry's size for this creator: a dynamic image whose table
  // does not cover that size it refuses.
  std::string geometry_effect(const vhd_footer& footer, std::uint64_t geometry) const {
    const std::string sized = "qemu-img sizes the disk by its geometry for this creator (" +
                              stored_text(footer.creator_application, 4) + ")";
    // Only a sparse image has a header here; a fixed one goes straight to the last answer.
    if (layout.header) {
      const vhd_dynamic_header& header = layout.header->header;
      // Widened before multiplying: 4096 entries of 1 MiB cover 4 GiB, which would wrap to 0 in 32
      // bits and make the table seem to cover nothing.
      if (geometry > std::uint64_t{header.max_table_entries} * header.block_size) {
        return sized + ", which the table does not cover, and refuses the image";
      }
    }
    return sized + " and reads " + number(geometry) + " bytes; zel-vhd and libvhdi read " +
           number(footer.original_size);
  }

  void check_azure(const vhd_footer& footer) {
    std::string why;
    if (footer.disk_type != vhd_disk_type_fixed) why = "it is not a fixed image";
    if (footer.current_size % mib != 0) {
      // Both reasons can hold, and are then joined into one note: "it is not a fixed image and its
      // size is not a whole number of MiB".
      why += std::string(why.empty() ? "" : " and ") + "its size is not a whole number of MiB";
    }
    if (why.empty()) return;
    add(severity::note, "azure", 0, "Azure takes only fixed images of whole MiB: " + why,
        "an upload to Azure is refused until the image is converted");
  }

  void check_copy(const footer_look& look) {
    if (!layout.copy) return;
    const footer_look& copy = *layout.copy;
    // When the copy itself governs, there is no second footer to hold it against, and check_footer
    // has already reported the one missing at the end.
    if (&look == &copy) return;
    if (!copy.has_cookie) {
      add(severity::corruption, "copy-missing", 0,
          "the first 512 bytes hold no copy of the footer (they begin with " +
              stored_text(copy.footer.cookie, 8) + ")",
          "zel-vhd, qemu-img and 7-Zip refuse the image; libvhdi reads it");
      // Stops here because bytes without the cookie are not a footer, and a list of the fields in
      // which they differ would say nothing more.
      return;
    }
    // The raw bytes decide whether the two differ; the fields are compared afterwards only to name
    // the differences in the message.
    if (std::memcmp(copy.stored, look.stored, sizeof copy.stored) == 0) return;
    std::string names;
    for (const std::string& name : differing_fields(copy.footer, look.footer)) {
      names += (names.empty() ? "" : ", ") + name;
    }
    add(severity::corruption, "copy-differs", 0,
        "the copy of the footer at byte 0 differs from the footer in " + names,
        "zel-vhd and 7-Zip refuse the image; qemu-img and libvhdi read it");
  }

  // Called only for sparse images, for which governing() is never null. The checks of the table's
  // extent come before check_blocks, which cuts ranges off at the file's end without reporting it
  // again.
  void check_header() {
    const footer_look& look = *layout.governing();
    const std::uint64_t at = look.footer.data_offset;
    if (!layout.header) {
      add(severity::corruption, "header-past-end",
          (layout.footer && &look == &*layout.footer ? layout.file_size - 512 : 0) +
              offsetof(vhd_footer, data_offset),
          "Data Offset " + number(at) + " puts the dynamic disk header past the file's end at " +
              number(layout.file_size),
          "zel-vhd, qemu-img, libvhdi and 7-Zip refuse the image");
      return;
    }
    const dynamic_header_look& header_look = *layout.header;
    const vhd_dynamic_header& header = header_look.header;
    if (!header_look.whole) {
      add(severity::corruption, "header-cut-short", at,
          "the dynamic disk header's 1024 bytes reach past the file's end at " +
              number(layout.file_size),
          "zel-vhd reads the 40 bytes that lie in the file; its parent fields are lost");
    }
    if (!header_look.has_cookie) {
      add(severity::corruption, "header-cookie", at,
          "the dynamic disk header begins with " + stored_text(header.cookie, 8) +
              ", not \"cxsparse\"",
          "zel-vhd reads on; qemu-img, libvhdi and 7-Zip refuse the image");
    }
    // Needs the whole header: a sum over fewer than its 1024 bytes would not be the one that the
    // Checksum stands for, and the cut has been reported above.
    if (header_look.whole && !header_look.checksum_matches) {
      const std::uint32_t computed =
          vhd_checksum(header_look.stored.data(), header_look.stored.size(),
                       offsetof(vhd_dynamic_header, checksum));
      add(severity::corruption, "header-checksum", at + offsetof(vhd_dynamic_header, checksum),
          "the dynamic disk header's Checksum is " + hex(header.checksum, 8) + ", its bytes give " +
              hex(computed, 8),
          "7-Zip refuses the image; zel-vhd, qemu-img and libvhdi read it");
    }
    if (header.header_version != vhd_format_version) {
      add(severity::corruption, "header-version", at + offsetof(vhd_dynamic_header, header_version),
          "Header Version is " + hex(header.header_version, 8) + ", not 0x00010000",
          "libvhdi refuses the image; zel-vhd, qemu-img and 7-Zip read it");
    }
    check_block_size(header, at);
    check_table_extent(header, at);
    // The parent fields lie behind the first 40 bytes, so a header cut short may not hold them. In
    // a differencing image they are meant to be filled.
    if (look.footer.disk_type != vhd_disk_type_differencing && header_look.whole) {
      check_parent_fields(header_look, at);
    }
    check_blocks(header);
  }

  void check_block_size(const vhd_dynamic_header& header, std::uint64_t at) {
    const std::uint64_t byte = at + offsetof(vhd_dynamic_header, block_size);
    const std::uint32_t size = header.block_size;
    if (size == 0) {
      add(severity::corruption, "block-size", byte, "Block Size is 0",
          "no byte of the disk lies in a block: every read of the disk fails");
    } else if ((size & (size - 1)) != 0 || size < vhd_sector_size) {
      add(severity::corruption, "block-size", byte,
          "Block Size is " + number(size) + ", not a power of two of at least 512",
          "qemu-img and 7-Zip refuse the image; zel-vhd and libvhdi look for the blocks at "
          "that size and fail past the file's end");
    }
    const std::uint64_t needed = layout.blocks_needed();
    // A 10 MiB disk in 2 MiB blocks needs 5 entries, so a Max Table Entries of 4 is reported. More
    // entries than needed are no fault.
    if (size != 0 && header.max_table_entries < needed) {
      add(severity::corruption, "table-too-small",
          at + offsetof(vhd_dynamic_header, max_table_entries),
          "Max Table Entries is " + number(header.max_table_entries) + ", but the disk's " +
              number(layout.disk_size()) + " bytes need " + number(needed) + " entries",
          "zel-vhd and libvhdi read the last blocks' entries from the bytes after the table; "
          "qemu-img and 7-Zip refuse the image");
    }
  }

  void check_table_extent(const vhd_dynamic_header& header, std::uint64_t at) {
    // The larger of the two counts, as in read_table: a reader looks up the entry of each block of
    // the disk even when Max Table Entries is too small to include it.
    const std::uint64_t entries =
        std::max<std::uint64_t>(header.max_table_entries, layout.blocks_needed());
    if (lies_inside(header.table_offset, table_bytes(entries), layout.file_size)) return;
    add(severity::corruption, "table-past-end", at + offsetof(vhd_dynamic_header, table_offset),
        "the table's " + number(entries) + " entries from Table Offset " +
            number(header.table_offset) + " reach past the file's end at " +
            number(layout.file_size),
        "reads of the blocks whose entries lie past the end fail in zel-vhd and libvhdi; "
        "qemu-img and 7-Zip refuse the image");
  }

  // Relies on `stored` holding all 1024 bytes, which the caller makes sure of. Offsets are counted
  // from the header's start, and a field with any nonzero byte gives one finding, placed at the
  // field's own start.
  void check_parent_fields(const dynamic_header_look& look, std::uint64_t at) {
    struct field {
      const char* name;
      std::size_t offset;
      std::size_t width;
    };
    // Parent Unique Id, Parent Time Stamp, Parent Unicode Name and the eight Parent
    // Locator Entries of 24 bytes.
    static const field fields[] = {
        {"Parent Unique Id", vhd_parent_unique_id_offset, 16},
        {"Parent Time Stamp", 56, 4},
        {"Parent Unicode Name", vhd_parent_name_offset, vhd_parent_name_size},
        {"Parent Locator Entries", 576, 8 * 24}};
    for (const field& each : fields) {
      const unsigned char* bytes = look.stored.data() + each.offset;
      if (std::all_of(bytes, bytes + each.width, [](unsigned char b) { return b == 0; })) continue;
      add(severity::warning, "parent-fields", at + each.offset,
          std::string("the ") + each.name + " of an image that is not differencing is not zero",
          "readers ignore it; a tool that takes it for a differencing image looks for a parent");
    }
  }

  void check_blocks(const vhd_dynamic_header& header) {
    const std::uint64_t size = layout.file_size;
    std::vector<used_range> used;
    // The part of [start, start + length) that lies in the file: what lies past its end
    // has been reported, and takes no space in it.
    const auto use = [&used, size](std::uint64_t start, std::uint64_t length, const char* structure,
                                   std::uint64_t block) {
      // This test keeps size - start below from wrapping, and taking the smaller length keeps the
      // end within the file even for a table of UINT64_MAX bytes. With a size of 10000, a range of
      // 2560 bytes from 9728 ends at 10000.
      if (start >= size) return;
      used.push_back({start, start + std::min(length, size - start), structure, block});
    };
    // The copy and the footer claim their bytes only when they have the cookie; otherwise a block
    // lying there would be reported as overlapping a structure that does not exist.
    if (layout.copy && layout.copy->has_cookie) use(0, 512, "the footer's copy", 0);
    use(layout.governing()->footer.data_offset, vhd_dynamic_header_size, "the dynamic disk header",
        0);
    const std::uint64_t entries =
        std::max<std::uint64_t>(header.max_table_entries, layout.blocks_needed());
    use(header.table_offset, table_bytes(entries), "the table", 0);
    if (layout.footer && layout.footer->has_cookie) use(size - 512, 512, "the footer", 0);
    // What one stored block takes in the file, bitmap and data: 512 + 2097152 = 2097664 bytes for
    // 2 MiB blocks. The sweep also uses it as the least size of a leak.
    const std::uint64_t span = layout.bitmap_span() + header.block_size;
    result.total_blocks = layout.blocks_needed();
    for (std::uint64_t block = 0; block < layout.table.size(); ++block) {
      const std::uint32_t entry = layout.table[block];
      if (entry == vhd_unallocated_block) continue;
      // Entries count sectors, so entry 4 means byte 2048. It is widened first, since a 32-bit
      // product would wrap from 4 GiB on.
      const std::uint64_t start = std::uint64_t{entry} * vhd_sector_size;
      const std::uint64_t entry_byte = header.table_offset + block * 4;
      // The table may have more entries than the disk has blocks. Such a block is not counted as
      // stored, but its range is still recorded below, so its space is not reported as a leak as
      // well.
      if (block >= layout.blocks_needed()) {
        add(severity::warning, "entry-beyond-disk", entry_byte,
            "table entry " + number(block) + " (" + hex(entry, 8) +
                ") names a block, but the disk ends before it",
            "readers never read it");
      } else {
        ++result.stored_blocks;
        if (const auto reason = unreadable_block_reason(layout, block)) {
          // A block that starts at or past the file's end has none of its bytes stored; any other
          // unreadable one is cut off partway. The finding points at the table entry, not at the
          // block.
          add(severity::corruption, start >= size ? "block-past-end" : "block-cut-short",
              entry_byte, *reason,
              "reads of the block's bytes past the file's end fail in zel-vhd and libvhdi; "
              "qemu-img and 7-Zip refuse the image");
        }
      }
      if (header.block_size != 0) use(start, span, nullptr, block);
    }
    // One finding covers all missing entries: with 100 read of 160 needed it names blocks 100 to
    // 159 and points 400 bytes into the table. read_table left the reason in table_limit.
    if (layout.table.size() < layout.blocks_needed()) {
      const std::uint64_t first = layout.table.size();
      add(severity::corruption, "entry-past-end", header.table_offset + first * 4,
          "the table entries of blocks " + number(first) + " to " +
              number(layout.blocks_needed() - 1) + " were not read: " + layout.table_limit,
          "reads of those blocks fail");
    }
    sweep(used, span);
  }

  // Sorted by start, each range is compared with the one that reaches furthest before
  // it: an overlap with any earlier range is an overlap with that one.
  void sweep(std::vector<used_range>& used, std::uint64_t span) {
    // Of ranges with the same start the longer comes first, so the shorter is reported as
    // overlapping it and not the other way round.
    std::sort(used.begin(), used.end(), [](const used_range& a, const used_range& b) {
      return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    // Points into `used`, which must not grow or be reordered during the loop.
    const used_range* furthest = nullptr;
    for (const used_range& range : used) {
      if (furthest != nullptr && range.start < furthest->end) {
        overlap(range, *furthest);
      } else {
        // Before the first range the gap is counted from byte 0. The subtraction below cannot
        // wrap, because this branch is reached only when the range starts at or after the furthest
        // end.
        const std::uint64_t gap_start = furthest != nullptr ? furthest->end : 0;
        // A gap shorter than a block is padding (writers align blocks); one that could
        // hold a block is space a block once used, or never did.
        if (range.start - gap_start >= std::max<std::uint64_t>(span, vhd_sector_size)) {
          leak(gap_start, range.start);
        }
      }
      // Kept by reach, not by order: after 0 to 100 and 10 to 20, a range from 50 to 60 must be
      // held against the first. Each range gives at most one overlap finding, even if it meets
      // several.
      if (furthest == nullptr || range.end > furthest->end) furthest = &range;
    }
    // Space after the last range is not reported as a leak here; image_end tells where the used
    // part stops.
    result.image_end = furthest != nullptr ? furthest->end : 0;
  }

  // `range` is the one that comes later in the sorted order, and the finding is placed at its
  // start, where the shared bytes begin.
  void overlap(const used_range& range, const used_range& earlier) {
    const std::string text = range.name() + " (" + bytes_text(range.start, range.end) +
                             ") overlaps " + earlier.name() + " (" +
                             bytes_text(earlier.start, earlier.end) + ")";
    if (range.is_block() && earlier.is_block()) {
      add(severity::corruption, "block-overlap", range.start, text,
          "the two blocks share bytes: every reader gives either what the other stored");
    } else if (range.is_block() || earlier.is_block()) {
      add(severity::corruption, "block-over-structure", range.start, text,
          "zel-vhd, qemu-img and libvhdi read the structure's bytes as the block's; 7-Zip "
          "reports a data error");
    } else {
      add(severity::corruption, "structures-overlap", range.start, text,
          "one of them cannot be what it says");
    }
  }

  // Used by the sweep and by check_fixed. Both the finding and the running total are made here, so
  // leaked_bytes stays the sum of the leaks listed.
  void leak(std::uint64_t start, std::uint64_t end) {
    add(severity::leak, "leak", start,
        bytes_text(start, end) + " (" + number(end - start) +
            " bytes) belong to no structure "
            "or block",
        "readers never read them; they only take up space");
    result.leaked_bytes += end - start;
  }

  void check_fixed() {
    const vhd_footer& footer = layout.governing()->footer;
    // Cannot wrap: governing() never takes a fixed image's copy, so a footer was read from the
    // file's last 512 bytes.
    const std::uint64_t before_footer = layout.file_size - sizeof footer;
    result.image_end = layout.file_size;
    // A 10 MiB disk belongs in a file of 10 MiB + 512 bytes, where the two sizes are equal and
    // nothing is reported. Fewer bytes cut the disk short; more leave a gap between disk and
    // footer.
    if (before_footer < footer.original_size) {
      add(severity::corruption, "fixed-cut-short", before_footer,
          "the file holds " + number(before_footer) +
              " bytes before its footer, the disk's "
              "Original Size is " +
              number(footer.original_size),
          "zel-vhd reads the footer's bytes as the disk's from byte " + number(before_footer) +
              " and fails past the file's end, as libvhdi and 7-Zip fail; qemu-img reads a "
              "shorter disk");
    } else if (before_footer > footer.original_size) {
      leak(footer.original_size, before_footer);
    }
  }

  void count() {
    for (const finding& each : result.findings) {
      switch (each.level) {
        case severity::corruption:
          ++result.corruptions;
          break;
        case severity::leak:
          ++result.leaks;
          break;
        case severity::warning:
          ++result.warnings;
          break;
        // Notes have no total, so an image with nothing but notes is summed up as "no problems
        // found".
        case severity::note:
          break;
      }
    }
  }

  const image_layout& layout;
  const std::time_t now;
  layout_check result;
};

}  // namespace

const char* severity_name(severity level) {
  // There is no default label, which lets a compiler warn when a new severity has no case here.
  // The return after the switch serves values outside the enumeration.
  switch (level) {
    case severity::corruption:
      return "corruption";
    case severity::leak:
      return "leak";
    case severity::warning:
      return "warning";
    case severity::note:
      return "note";
  }
  return "corruption";
}

std::string check_counts(const layout_check& check) {
  std::string text;
  // Leaves out zero counts and puts a comma only between parts, giving for example "2 corruptions,
  // 1 leak of 2097664 bytes, 1 warning".
  const auto counted = [&text](std::uint64_t count, const char* one, const char* many) {
    if (count == 0) return;
    text += (text.empty() ? "" : ", ") + number(count) + " " + (count == 1 ? one : many);
  };
  counted(check.corruptions, "corruption", "corruptions");
  counted(check.leaks, "leak", "leaks");
  // Has to stand between the leaks and the warnings, as it continues the text that was just
  // appended.
  if (check.leaks > 0) text += " of " + number(check.leaked_bytes) + " bytes";
  counted(check.warnings, "warning", "warnings");
  return text.empty() ? "no problems found" : text;
}

std::string check_summary(const layout_check& check) {
  // An incomplete check is reported ahead of any findings, since counts from part of an image
  // could pass for a full result.
  if (!check.check_error.empty()) return "the check could not complete: " + check.check_error;
  for (const finding& each : check.findings) {
    // The first in the order of the checks, not the gravest: a future time stamp is quoted ahead
    // of an overlap found later.
    if (each.level != severity::note) return check_counts(check) + "; the first: " + each.problem;
  }
  return check_counts(check);
}

layout_check check_layout(const image_layout& layout, std::time_t now) {
  // The checker lives only for this call, so the reference it holds to `layout` cannot outlast the
  // caller's object; the result is returned by value.
  return checker(layout, now).run();
}

}  // namespace zel_host
