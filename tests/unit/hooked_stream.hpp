// A host stream that passes every call on to a recording_stream and runs a hook first
// in size(), the first call that the image probe makes on a stream: a test notes
// there when a stream is probed, or raises from a host operation.
#ifndef ZEL_TESTS_UNIT_HOOKED_STREAM_HPP
#define ZEL_TESTS_UNIT_HOOKED_STREAM_HPP

#include <functional>

#include "recording_host.hpp"

namespace test {

class hooked_stream final : public zel::rwb {
 public:
  hooked_stream(recording_stream& inner, std::function<void()> before_size)
      : inner(inner), before_size(std::move(before_size)) {}

  void destroy() override { inner.destroy(); }
  const char* origin() override { return inner.origin(); }
  std::uint32_t unit() override { return inner.unit(); }
  void set_unit(std::uint32_t unit) override { inner.set_unit(unit); }
  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override {
    return inner.read(position, buffer, count);
  }
  std::uint64_t size() override {
    before_size();
    return inner.size();
  }
  std::uint32_t native_unit() override { return inner.native_unit(); }
  bool request_a(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    return inner.request_a(a, b, c);
  }
  bool request_b(std::uint32_t a, std::uint32_t b, std::uint32_t c) override {
    return inner.request_b(a, b, c);
  }

 private:
  recording_stream& inner;
  const std::function<void()> before_size;
};

}  // namespace test

#endif  // ZEL_TESTS_UNIT_HOOKED_STREAM_HPP
