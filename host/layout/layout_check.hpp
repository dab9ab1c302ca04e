// The checks of an image's layout (image_layout.hpp): every problem found, not only the
// first, each with the file's byte where it lies, what is wrong, and what it does to a
// reader (this module, and where they differ as measured, qemu-img, libvhdi, 7-Zip).
#ifndef ZEL_HOST_LAYOUT_LAYOUT_CHECK_HPP
#define ZEL_HOST_LAYOUT_LAYOUT_CHECK_HPP

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "host/layout/image_layout.hpp"

namespace zel_host {

enum class severity {
  corruption,  // a structure is wrong: some reader refuses the image or reads wrong bytes
  leak,        // space in the file that no structure uses
  warning,     // valid for this module, but readers differ on it or it is out of place
  note,        // a fact worth knowing that is no fault: what other systems accept
};

// "corruption", "leak", "warning", "note".
const char* severity_name(severity level);

struct finding {
  severity level = severity::corruption;
  std::string code;        // names the kind of problem, the same for each repeat: "block-past-end"
  std::uint64_t byte = 0;  // where in the file it lies
  std::string problem;     // what is wrong, in words
  std::string effect;      // what it does to a reader
};

struct layout_check {
  std::string check_error;        // non-empty when the check could not complete: why
  std::vector<finding> findings;  // in the order of the file's structures
  std::uint64_t corruptions = 0;
  std::uint64_t leaks = 0;
  std::uint64_t leaked_bytes = 0;
  std::uint64_t warnings = 0;
  // Where the image's used bytes end: the footer's end when all lies in the file.
  std::uint64_t image_end = 0;
  // A dynamic image's blocks: all that the disk has, and those stored.
  std::uint64_t total_blocks = 0;
  std::uint64_t stored_blocks = 0;
};

// The counts in words: "no problems found", or "2 corruptions, 1 leak of 4194816
// bytes, 1 warning". Notes are not counted.
std::string check_counts(const layout_check& check);

// The counts and the first problem in one line, as `info` shows them: "2 corruptions,
// 1 warning; the first: the footer's Checksum is ...". A check that could not complete
// says why.
std::string check_summary(const layout_check& check);

// Checks `layout`; `now` is the time against which a Time Stamp counts as in the future.
layout_check check_layout(const image_layout& layout, std::time_t now);

}  // namespace zel_host

#endif  // ZEL_HOST_LAYOUT_LAYOUT_CHECK_HPP
