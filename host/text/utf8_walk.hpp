// Walking through text that should be UTF-8 but may not be: file names and export names
// are bytes, and whoever shows them must tell well-formed text from the bytes that are not.
#ifndef ZEL_HOST_TEXT_UTF8_WALK_HPP
#define ZEL_HOST_TEXT_UTF8_WALK_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel_host {

// One step through UTF-8 text: a well-formed sequence (`valid`, with its code point),
// or the ill-formed bytes to skip (at least one), cut where the first byte that cannot
// continue the sequence begins: a maximal subpart, as Unicode's decoders count them.
struct utf8_step {
  std::size_t length;
  std::uint32_t code;
  bool valid;
};

// The step at `bytes`, of which `left` (> 0) remain.
utf8_step next_utf8(const unsigned char* bytes, std::size_t left);

// Calls `each(step, bytes)` for every step through `text`, `bytes` pointing at its first.
template <typename Each>
void walk_utf8(const std::string& text, Each each) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const utf8_step step = next_utf8(bytes + at, text.size() - at);
    each(step, bytes + at);
    at += step.length;
  }
}

// True when `text` is well-formed UTF-8: no stray continuation bytes, cut sequences,
// overlong forms, surrogates or code points past U+10FFFF.
bool is_utf8(const std::string& text);

}  // namespace zel_host

#endif  // ZEL_HOST_TEXT_UTF8_WALK_HPP
