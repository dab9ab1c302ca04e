#include "disk_copy.hpp"

#include <algorithm>
#include <vector>

#include "interrupt.hpp"
#include "text.hpp"
#include "tool_error.hpp"

namespace {

// After a request failed: the offset of its first 512 bytes (or fewer, at its end)
// that cannot be read, found by reading them again one piece at a time.
std::uint64_t first_unreadable(zel::rwb& disk, std::uint64_t start, std::uint32_t size) {
  constexpr std::uint32_t piece = 512;
  unsigned char bytes[piece];
  for (std::uint32_t done = 0; done < size; done += piece) {
    if (!disk.read(start + done, bytes, std::min(piece, size - done))) return start + done;
  }
  return start;  // a failure that does not repeat: name the request
}

}  // namespace

void copy_disk(zel::rwb& disk, const std::string& disk_name, std::uint64_t start,
               std::uint64_t length, output_file& output, progress_bar& bar) {
  disk.set_unit(1);
  std::vector<unsigned char> buffer(std::min<std::uint64_t>(length, copy_request_size));
  for (std::uint64_t done = 0; done < length;) {
    stop_if_interrupted();
    const auto size =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, buffer.size()));
    const std::uint64_t offset = start + done;
    if (!disk.read(offset, buffer.data(), size)) {
      throw tool_error(exit_code::read_failed,
                       "reading " + disk_name + " failed at byte offset " +
                           std::to_string(first_unreadable(disk, offset, size)) + " of " +
                           std::to_string(disk.size()));
    }
    output.write(done, buffer.data(), size);
    done += size;
    bar.update(done);
  }
  bar.finish();
}

void check_copy_length(std::uint64_t length, std::uint64_t limit, const std::string& disk_name) {
  if (length <= limit) return;
  throw tool_error(exit_code::bad_input,
                   "refusing to copy " + std::to_string(length) + " bytes (" + human_size(length) +
                       ") of " + disk_name + ": more than --max-size " + std::to_string(limit) +
                       " (" + human_size(limit) +
                       "); the image may be damaged, or raise --max-size to copy it anyway");
}
