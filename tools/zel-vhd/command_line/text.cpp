/*
 * Formats sizes, times and names for the commands' reports, in words or as JSON. The JSON helpers
 * build on each other: a name is written as a string, and its raw bytes are added when that string
 * could not hold them exactly.
 */
#include "command_line/text.hpp"

#include <cstdio>

#include "host/text/printable.hpp"
#include "host/text/utf8_walk.hpp"

std::string human_size(std::uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The second test keeps the index inside the table, ending at EiB. 1536 bytes never enter the
  // loop and give "1.5 KiB".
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
  // Hours appear only from 3600 seconds on: 75 gives "1:15", 3725 gives "1:02:05".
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

std::string json_string(const std::string& text) {
  std::string out = "\"";
  zel_host::walk_utf8(text, [&out](const zel_host::utf8_step& step, const unsigned char* bytes) {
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
      out += zel_host::escape("\\u%04x", step.code);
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
    // Without the cast, bytes above 127 could come out negative where char is signed.
    out += std::to_string(static_cast<unsigned char>(text[at]));
  }
  return out + "]";
}

std::string json_name(const std::string& key, const std::string& name) {
  const std::string member = json_string(key) + ": " + json_string(name);
  if (is_utf8(name)) return member;
  return member + ", " + json_string(key + "_bytes") + ": " + json_bytes(name);
}
