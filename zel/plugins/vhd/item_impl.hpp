// The disk item that holds every image accepted by one open(), and the enumerator of
// its virtual disk streams.
#ifndef ZEL_PLUGINS_VHD_ITEM_IMPL_HPP
#define ZEL_PLUGINS_VHD_ITEM_IMPL_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "zel/item.hpp"
#include "zel/log_sink.hpp"
#include "zel/plugins/vhd/rwb_impl.hpp"
#include "zel/plugins/vhd/vhd_format.hpp"

// Named "Virtual Hard Disk", or "Virtual Hard Disks" for more than one image, through
// the message catalog. Only destroy, name and streams do work; every other operation
// answers a constant.
class item_impl final : public zel::item {
 public:
  // Copies the records and looks the name up; raises if the lookup or a copy fails,
  // with the copies made so far released.
  item_impl(const std::vector<vhd_info>& records, zel::log_sink* sink);

  void destroy() override;
  const char* name() override;
  std::uint32_t query_a() override;
  std::uint32_t query_b() override;
  // A new stream enumerator over the records, or null (with one log line to the
  // item's sink) when it cannot be made.
  zel::enumerator<zel::rwb>* streams() override;
  std::uint32_t query_c() override;
  bool flag() override;
  std::uint64_t wide_query() override;
  std::uint32_t query_d() override;
  std::uint32_t query_e() override;
  std::uint32_t query_f() override;
  std::uint32_t query_for(std::uint32_t word) override;
  void notify() override;
  std::uint32_t query_g() override;

 private:
  ~item_impl() = default;

  const std::vector<vhd_info> records;
  zel::log_sink* const sink;
  const std::string display_name;
};

// Yields one new virtual disk stream per record of [first, end), then null on every
// call. Reads the records in place: the item that owns them must outlive it.
template <class Iterator>
class rwb_enumerator final : public zel::enumerator<zel::rwb> {
 public:
  rwb_enumerator(Iterator first, Iterator end) : current(first), end(end) {}

  void destroy() override { delete this; }

  // Raises std::bad_alloc, unlogged, when the stream cannot be allocated; the same
  // record is offered again by the next call.
  zel::rwb* next() override {
    if (current == end) return nullptr;
    zel::rwb* stream = new rwb_impl(*current);
    ++current;
    return stream;
  }

 private:
  ~rwb_enumerator() = default;

  Iterator current;
  const Iterator end;
};

#endif  // ZEL_PLUGINS_VHD_ITEM_IMPL_HPP
