/*
 * Rewrites text for display in one pass: walk_utf8() cuts it into steps, and each step is appended
 * either escaped or as it stands.
 */
#include "host/text/printable.hpp"

#include <cstdio>

#include "host/text/utf8_walk.hpp"

namespace zel_host {

std::string escape(const char* format, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string printable(const std::string& text) {
  std::string out;
  walk_utf8(text, [&out](const utf8_step& step, const unsigned char* bytes) {
    // Tested first because an ill-formed step carries code 0, which would otherwise pass for a
    // NUL; its bytes are escaped one by one.
    if (!step.valid) {
      for (std::size_t at = 0; at < step.length; ++at) out += escape("\\x%02x", bytes[at]);
    } else if (step.code == '\\') {
      // Doubling keeps a backslash followed by "n" distinct from a real newline.
      out += "\\\\";
    } else if (step.code == '\n') {
      out += "\\n";
    } else if (step.code == '\t') {
      out += "\\t";
    } else if (step.code == '\r') {
      out += "\\r";
    } else if (step.code < 0x20 || step.code == 0x7F) {
      out += escape("\\x%02x", step.code);
    } else if (step.code >= 0x80 && step.code < 0xA0) {
      out += escape("\\u%04x", step.code);
    } else {
      out.append(reinterpret_cast<const char*>(bytes), step.length);
    }
  });
  return out;
}

}  // namespace zel_host
