// Small text formatting shared by the commands.
#ifndef ZEL_VHD_TEXT_HPP
#define ZEL_VHD_TEXT_HPP

#include <cstdint>
#include <string>

// A byte count in the largest binary unit that keeps it at 1 or more, with one
// decimal: "512 B", "1.5 KiB", "2.0 GiB".
std::string human_size(std::uint64_t bytes);

// A whole number of seconds as "m:ss" or "h:mm:ss".
std::string clock_time(std::uint64_t seconds);

// `text` as a JSON string, quotes included. Bytes of 0x80 and above pass unchanged,
// so UTF-8 stays UTF-8.
std::string json_string(const std::string& text);

// `path` in single quotes, as messages name files.
std::string quoted(const std::string& path);

#endif  // ZEL_VHD_TEXT_HPP
