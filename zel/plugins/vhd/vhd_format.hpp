// The record kept per accepted image, over the stored structures of vhd_layout.hpp.
#ifndef ZEL_PLUGINS_VHD_VHD_FORMAT_HPP
#define ZEL_PLUGINS_VHD_VHD_FORMAT_HPP

#include "zel/plugins/vhd/shared_handle.hpp"
#include "zel/plugins/vhd/vhd_layout.hpp"
#include "zel/rwb.hpp"

// What the module keeps of an accepted image. A plain value: copies share the stream.
// Sequences of records are released first to last (std::vector's order), so a host
// sees its streams destroyed in the order it offered them.
struct vhd_info {
  shared_handle<zel::rwb> stream;       // the image's host stream
  vhd_footer footer{};                  // in host order
  vhd_dynamic_header dynamic_header{};  // in host order; dynamic images only
};

#endif  // ZEL_PLUGINS_VHD_VHD_FORMAT_HPP
