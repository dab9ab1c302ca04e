// Recognises a fixed or dynamic VHD image in a host stream.
#ifndef ZEL_PLUGINS_VHD_PROBE_VHD_HPP
#define ZEL_PLUGINS_VHD_PROBE_VHD_HPP

#include "zel/plugins/vhd/vhd_format.hpp"

// Returns true when `stream` holds a fixed or dynamic image, and then fills `out`
// (for a fixed image `out.dynamic_header` is left as it was). Returns false
// otherwise and leaves `out` exactly as it was.
//
// Calls on the stream: size(); then, for a stream of 1024 bytes or more, set_unit(1),
// which is never undone, and at most three reads: the footer at the end, for a
// dynamic image its copy at the start, and the dynamic header's first 40 bytes.
// Nothing is cached. Exceptions of host operations pass through.
bool probe_vhd(shared_handle<zel::rwb> stream, vhd_info& out);

#endif  // ZEL_PLUGINS_VHD_PROBE_VHD_HPP
