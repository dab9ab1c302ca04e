// The ranges of a file that hold data, as its file system reports them (lseek with
// SEEK_DATA and SEEK_HOLE): a fixed image's holes read as zeros without being stored.
#ifndef ZEL_HOST_LAYOUT_FILE_EXTENTS_HPP
#define ZEL_HOST_LAYOUT_FILE_EXTENTS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/layout/disk_runs.hpp"

namespace zel_host {

// The data ranges of the file at `path` in its first `length` bytes, in order; nullopt
// when the file cannot be opened or its file system cannot say (then nothing is known
// of its holes). A file system that keeps no holes answers one range: all of it.
std::optional<std::vector<file_extent>> file_data_extents(const std::string& path,
                                                          std::uint64_t length);

}  // namespace zel_host

#endif  // ZEL_HOST_LAYOUT_FILE_EXTENTS_HPP
