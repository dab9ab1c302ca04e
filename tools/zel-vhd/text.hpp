// Small text formatting shared by the commands.
#ifndef ZEL_VHD_TEXT_HPP
#define ZEL_VHD_TEXT_HPP

#include <cstdint>
#include <string>

#include "host/quoted.hpp"

// A byte count in the largest binary unit that keeps it at 1 or more, with one
// decimal: "512 B", "1.5 KiB", "2.0 GiB".
std::string human_size(std::uint64_t bytes);

// A whole number of seconds as "m:ss" or "h:mm:ss".
std::string clock_time(std::uint64_t seconds);

// True when `text` is well-formed UTF-8: no stray continuation bytes, cut sequences,
// overlong forms, surrogates or code points past U+10FFFF.
bool is_utf8(const std::string& text);

// `text` as a JSON string, quotes included: always valid JSON. Well-formed UTF-8 passes
// unchanged; each ill-formed piece (a maximal subpart, as Unicode's decoders count
// them: Python's errors="replace" gives the same) becomes \ufffd, so a name that is
// not UTF-8 loses bytes here; json_name() keeps them.
std::string json_string(const std::string& text);

// The bytes of `text` as a JSON array of numbers from 0 to 255.
std::string json_bytes(const std::string& text);

// The JSON members that give a file name under `key`: `"key": json_string(name)`, and
// only when the name is not UTF-8, `"key_bytes": [...]`, its exact bytes as numbers.
std::string json_name(const std::string& key, const std::string& name);

// `text` safe to show on a terminal and unmistakable: a backslash as \\, \n, \t and
// \r as such, other control characters (C0 and DEL) and bytes that are not UTF-8 as
// \xHH, the C1 controls U+0080 to U+009F as \u0080 to \u009f; all else unchanged.
std::string printable(const std::string& text);

// quoted(path): a file's name in single quotes, as the hosts' messages name files
// (main() makes the whole message printable).
using zel_host::quoted;

#endif  // ZEL_VHD_TEXT_HPP
