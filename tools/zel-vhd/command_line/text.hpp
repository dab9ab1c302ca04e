// Small text formatting shared by the commands.
#ifndef ZEL_VHD_TEXT_HPP
#define ZEL_VHD_TEXT_HPP

#include <cstdint>
#include <string>

#include "host/quoted.hpp"
#include "host/text/printable.hpp"
#include "host/text/utf8_walk.hpp"

// A byte count in the largest binary unit that keeps it at 1 or more, with one
// decimal: "512 B", "1.5 KiB", "2.0 GiB".
std::string human_size(std::uint64_t bytes);

// A whole number of seconds as "m:ss" or "h:mm:ss".
std::string clock_time(std::uint64_t seconds);

// Well-formed UTF-8, as JSON and the terminal need it.
using zel_host::is_utf8;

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

// Names from outside, safe to show on a terminal (host/text/printable.hpp).
using zel_host::printable;

// quoted(path): a file's name in single quotes, as the hosts' messages name files
// (main() makes the whole message printable).
using zel_host::quoted;

#endif  // ZEL_VHD_TEXT_HPP
