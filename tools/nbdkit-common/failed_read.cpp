#include "failed_read.hpp"

#include <cerrno>

#include "host/io/first_unreadable.hpp"
#include "host/layout/refused_read.hpp"

int client_errno(const std::optional<zel_host::read_failure>& failure) {
  return failure && failure->error_number > 0 ? failure->error_number : EIO;
}

failed_read explain_failed_read(zel::rwb& disk, std::uint64_t offset, std::uint32_t count,
                                const zel_host::image_layout* layout) {
  // The first try's errno is the one that failed the request; the search for the
  // failing byte reads again and may meet another.
  const std::optional<zel_host::read_failure> first_try = zel_host::last_read_failure();
  const zel_host::unreadable_at failed = zel_host::first_unreadable(disk, offset, count);
  return {client_errno(first_try ? first_try : failed.cause),
          "the read of " + std::to_string(count) + " bytes at offset " + std::to_string(offset) +
              " failed at byte offset " + std::to_string(failed.position) + ": " +
              zel_host::refused_read_cause(failed.cause, layout, failed.position)};
}
