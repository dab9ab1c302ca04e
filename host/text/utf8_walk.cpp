/*
 * Decodes one UTF-8 sequence at a time, and checks a whole text by walking it with that decoder.
 */
#include "host/text/utf8_walk.hpp"

namespace zel_host {

utf8_step next_utf8(const unsigned char* bytes, std::size_t left) {
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return {1, lead, true};
  // The second byte's range excludes overlong forms (after E0, F0), surrogates (after
  // ED) and code points past U+10FFFF (after F4).
  std::size_t length = 0;
  std::uint32_t code = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, 0, false};
  }
  for (std::size_t at = 1; at < length; ++at) {
    // The bound is tested before the byte is read. The offending byte is not consumed: E2 82 41
    // gives an ill-formed step of 2, and 41 starts the next.
    if (at >= left || bytes[at] < low || bytes[at] > high) return {at, 0, false};
    // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29, which is E9.
    code = code << 6 | (bytes[at] & 0x3Fu);
    // The narrowed range holds for the second byte alone.
    low = 0x80;
    high = 0xBF;
  }
  return {length, code, true};
}

bool is_utf8(const std::string& text) {
  bool valid = true;
  walk_utf8(text, [&valid](const utf8_step& step, const unsigned char*) { valid &= step.valid; });
  return valid;
}

}  // namespace zel_host
