// How the NBD filter's tests start nbdkit: the real nbdkit with the filter of the build
// over one of nbdkit's own plugins, and the clients that read what it serves.
#ifndef ZEL_TESTS_NBDKIT_FILTER_FILTER_SETUP_HPP
#define ZEL_TESTS_NBDKIT_FILTER_FILTER_SETUP_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "nbdkit_server.hpp"
#include "scratch_dir.hpp"

namespace nbd_test {

// The filter file of the build.
inline std::string filter_path() { return NBDKIT_ZELVHD_FILTER; }

// nbdkit's options for `filters` in order from the client's side, with the zelvhd filter
// of the build where "zelvhd" is named: {"--filter=partition", "--filter=/.../zelvhd.so"}.
std::vector<std::string> filter_options(const std::vector<std::string>& filters);

// What nbdcopy reads from `uri`, or a test failure with nbdcopy's message and nothing.
std::vector<std::uint8_t> copied(const tool_test::scratch_dir& dir, const std::string& uri);

// Bytes [start, start + length) of `bytes`.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::uint64_t start,
                                std::uint64_t length);

}  // namespace nbd_test

#endif  // ZEL_TESTS_NBDKIT_FILTER_FILTER_SETUP_HPP
