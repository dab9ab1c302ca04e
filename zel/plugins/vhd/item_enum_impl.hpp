// The image enumerator that open() returns: it finds the VHD images among the host's
// streams and hands them out as one disk item.
#ifndef ZEL_PLUGINS_VHD_ITEM_ENUM_IMPL_HPP
#define ZEL_PLUGINS_VHD_ITEM_ENUM_IMPL_HPP

#include <vector>

#include "zel/enumerator.hpp"
#include "zel/item.hpp"
#include "zel/log_sink.hpp"
#include "zel/open_info.hpp"
#include "zel/plugins/vhd/vhd_format.hpp"

class item_enum_impl final : public zel::enumerator<zel::item> {
 public:
  // Owns `info` from the moment of the call; `sink` is borrowed (null allowed).
  // Probes every stream that info's enumerator yields and keeps the accepted images
  // in the order they came. Raises destroyable_ptr_null for a null info or a null
  // stream enumerator, and a plain std::exception when no image is accepted; on
  // every failure all it held is released (streams, enumerator, then info) first.
  item_enum_impl(zel::open_info* info, zel::log_sink* sink);

  // Made by placement into ::operator new memory (see open()), freed likewise.
  void destroy() override;

  // The first call hands every image to one new disk item, owned by the caller; it
  // answers null, with one log line to the sink, if the item cannot be made. Every
  // later call answers null.
  zel::item* next() override;

 private:
  ~item_enum_impl() = default;

  void collect_images();

  const shared_handle<zel::open_info> info;
  zel::log_sink* const sink;
  std::vector<vhd_info> records;
};

#endif  // ZEL_PLUGINS_VHD_ITEM_ENUM_IMPL_HPP
