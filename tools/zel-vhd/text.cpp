/*
 * Formats sizes and times for people, and turns text that may not be UTF-8 into JSON or terminal
 * output. is_utf8(), json_string() and printable() share one decoder through walk_utf8(), which
 * hands them one code point or one ill-formed piece at a time, so they agree on what is valid.
 * json_name() adds the exact bytes where the JSON string would lose some.
 */
#include "text.hpp"

#include <cstdio>

std::string human_size(std::uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 3221225472 bytes enter as 3145728 KiB and take two divisions, to 3072 MiB and then "3.0 GiB".
  // The second condition keeps `unit` inside the table.
  while (value >= 1024 && unit + 1 < sizeof units / sizeof *units) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string clock_time(std::uint64_t seconds) {
  char text[32];
  // 75 seconds give "1:15"; 3725 give "1:02:05".
  if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02u:%02u",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  }
  return text;
}

namespace {

// One step through UTF-8 text: a well-formed sequence (`valid`, with its code point),
// or the ill-formed bytes to skip (at least one), cut where the first byte that cannot
// continue the sequence begins.
struct utf8_step {
  std::size_t length;
  std::uint32_t code;
  bool valid;
};

// `left` must be at least 1, as the first byte is read unchecked.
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
    // The length test comes first, so that a sequence cut by the end of the text is not read past
    // it. E2 82 41 gives an ill-formed step of 2 bytes, and 41 then starts a step of its own.
    if (at >= left || bytes[at] < low || bytes[at] > high) return {at, 0, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    code = code << 6 | (bytes[at] & 0x3Fu);
    // Only the second byte has a narrowed range; later ones take any continuation byte.
    low = 0x80;
    high = 0xBF;
  }
  return {length, code, true};
}

// Calls `each(step, bytes)` for every step through `text`.
template <typename Each>
void walk_utf8(const std::string& text, Each each) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const utf8_step step = next_utf8(bytes + at, text.size() - at);
    each(step, bytes + at);
    // Every step is at least one byte long, so the loop ends.
    at += step.length;
  }
}

std::string escape(const char* format, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

bool is_utf8(const std::string& text) {
  bool valid = true;
  walk_utf8(text, [&valid](const utf8_step& step, const unsigned char*) { valid &= step.valid; });
  return valid;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  walk_utf8(text, [&out](const utf8_step& step, const unsigned char* bytes) {
    if (!step.valid) {
      out += "\\ufffd";
    } else if (step.code == '"' || step.code == '\\') {
      out += '\\';
      out += static_cast<char>(step.code);
    } else if (step.code == '\n') {
      out += "\\n";
    } else if (step.code == '\t') {
      out += "\\t";
    } else if (step.code < 0x20) {
      // JSON allows no raw control character below 0x20 inside a string.
      out += escape("\\u%04x", step.code);
    } else {
      out.append(reinterpret_cast<const char*>(bytes), step.length);
    }
  });
  return out + "\"";
}

std::string json_bytes(const std::string& text) {
  std::string out = "[";
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (at > 0) out += ", ";
    // Through unsigned char, since a plain char may be signed: byte FF must give 255, not -1.
    out += std::to_string(static_cast<unsigned char>(text[at]));
  }
  return out + "]";
}

std::string json_name(const std::string& key, const std::string& name) {
  const std::string member = json_string(key) + ": " + json_string(name);
  if (is_utf8(name)) return member;
  return member + ", " + json_string(key + "_bytes") + ": " + json_bytes(name);
}

std::string printable(const std::string& text) {
  std::string out;
  walk_utf8(text, [&out](const utf8_step& step, const unsigned char* bytes) {
    if (!step.valid) {
      // Every byte gets its own escape, so nothing is lost, unlike in json_string().
      for (std::size_t at = 0; at < step.length; ++at) out += escape("\\x%02x", bytes[at]);
    } else if (step.code == '\\') {
      // Doubled so that a backslash followed by n in the text differs from a line feed.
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
